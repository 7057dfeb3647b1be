#include "server/store/directory/storage_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

using korvel::testing::LogCapture;
using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

class PrepareStorageTest : public ::testing::Test {
 protected:
  // Runs `body` under `mask`, so that modes are checked as created, not as the umask trims them.
  template <typename Body>
  static void UnderUmask(mode_t mask, Body body) {
    const mode_t old = ::umask(mask);
    body();
    ::umask(old);
  }
  static mode_t ModeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  TempDir dir_;
  LogCapture log_;
  Logger logger_{log_.fd()};
};

TEST_F(PrepareStorageTest, CreatesAMissingDirectoryPrivateAndItsParentsOpen) {
  const std::filesystem::path storage = dir_ / "a" / "b" / "c";
  // A trailing slash names the same directory.
  UnderUmask(0, [&] { PrepareStorage(storage.string() + "/", logger_); });

  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "a" / "b"), 0755u);
  EXPECT_EQ(ModeOf(storage), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(storage));
  EXPECT_EQ(log_.Messages(), "");
}

TEST_F(PrepareStorageTest, WarnsOnceWhenAnExistingDirectoryIsOpenToOthers) {
  struct Case {
    mode_t mode;
    std::string message;
  };
  const Case cases[] = {
      {0700, ""},
      {0500, ""},
      {0755, "Warning: the storage directory is open to other users (mode 0755); set it to 0700\n"},
      {0710, "Warning: the storage directory is open to other users (mode 0710); set it to 0700\n"},
      {0704, "Warning: the storage directory is open to other users (mode 0704); set it to 0700\n"},
  };
  const std::filesystem::path storage = dir_ / "storage";
  std::filesystem::create_directory(storage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(storage.c_str(), c.mode), 0);
    const std::string before = log_.Messages();
    PrepareStorage(storage.string(), logger_);
    EXPECT_EQ(log_.Messages(), before + c.message);
    EXPECT_EQ(ModeOf(storage), c.mode);
  }
}

TEST_F(PrepareStorageTest, LeavesAnythingButAMissingPathAlone) {
  WriteFile(dir_ / "taken", "a file");
  ASSERT_EQ(::chmod((dir_ / "taken").c_str(), 0644), 0);
  PrepareStorage((dir_ / "taken").string(), logger_);
  EXPECT_EQ(ReadFile(dir_ / "taken"), "a file");
  EXPECT_EQ(log_.Messages(), "");
}

}  // namespace
}  // namespace korvel::server
