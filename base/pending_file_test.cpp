/*
 * Checks a PendingFile's life against real temporary directories: written bytes stay out of the
 * listing until Publish, which replaces what holds the name or fails without a trace. Each test
 * makes its own directories, so exact listings can be compared. The loops create a new PendingFile
 * per name, since Publish uses one up.
 */
#include "base/pending_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace korvel::base {
namespace {

namespace fs = std::filesystem;
using korvel::testing::ListDir;
using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

TEST(PendingFile, ShowsNothingUntilPublishedAndNothingIfDropped) {
  const TempDir dir;
  {
    // The inner scope destroys the file unpublished, so the second listing sees what the
    // destructor leaves.
    auto file = PendingFile::Create(dir.path().string());
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE(file->Write(AsBytes("half of it")).has_value());
    EXPECT_TRUE(ListDir(dir.path()).empty());
  }
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(PendingFile, PublishReplacesAFileOrALinkNeverWhereTheLinkPoints) {
  const TempDir dir;
  const TempDir elsewhere;
  WriteFile(elsewhere / "target", "keep me");
  fs::create_symlink(elsewhere / "target", dir / "as-link");
  WriteFile(dir / "as-file", "old");
  for (const std::string name : {"new", "as-link", "as-file"}) {
    SCOPED_TRACE(name);
    auto file = PendingFile::Create(dir.path().string());
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE(file->Write(AsBytes("fresh ")).has_value());
    ASSERT_TRUE(file->Write(AsBytes("contents")).has_value());
    const auto published = file->Publish(name);
    ASSERT_TRUE(published.has_value()) << published.error();
    // Reading alone would follow a surviving link and still find the new contents, so the entry
    // itself is checked first.
    EXPECT_FALSE(fs::is_symlink(dir / name));
    EXPECT_EQ(ReadFile(dir / name), "fresh contents");
    struct stat info {};
    ASSERT_EQ(::stat((dir / name).c_str(), &info), 0);
    // umask can be read only by setting it, hence the immediate restore; a mask of 077 would make
    // the expected mode 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
  }
  EXPECT_EQ(ReadFile(elsewhere / "target"), "keep me");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"as-file", "as-link", "new"}));
}

TEST(PendingFile, AFailedPublishLeavesNothingBehind) {
  const TempDir dir;
  fs::create_directory(dir / "a-directory");
  // The explicit length, 4 + 1 + 4, keeps the NUL and what follows; without it the string would be
  // plain "name", which is publishable.
  const std::string withNul("name\0more", 9);
  for (const std::string& name : {std::string("a-directory"), withNul, std::string("sub/name"),
                                  std::string(300, 'n'), std::string()}) {
    SCOPED_TRACE(name);
    auto file = PendingFile::Create(dir.path().string());
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE(file->Write(AsBytes("x")).has_value());
    EXPECT_FALSE(file->Publish(name).has_value());
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a-directory"});
  }
}

TEST(PendingFile, ReadsBackAndStartsAgain) {
  const TempDir dir;
  auto file = PendingFile::Create(dir.path().string());
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_TRUE(file->Write(AsBytes("first")).has_value());
  // Five bytes meet a limit of 5 exactly, and only more is an error.
  EXPECT_EQ(file->ReadBack(5), Bytes(AsBytes("first").begin(), AsBytes("first").end()));
  EXPECT_FALSE(file->ReadBack(4).has_value()) << "more than the limit";
  ASSERT_TRUE(file->Clear().has_value());
  ASSERT_TRUE(file->Write(AsBytes("2nd")).has_value());
  EXPECT_EQ(file->Size(), 3u);
  ASSERT_TRUE(file->Publish("done").has_value());
  // The second text is shorter, so an incomplete Clear could show as "2ndst".
  EXPECT_EQ(ReadFile(dir / "done"), "2nd");
}

TEST(PendingFile, ADirectoryThatIsNotThereFails) {
  const TempDir dir;
  EXPECT_FALSE(PendingFile::Create((dir / "missing").string()).has_value());
}

}  // namespace
}  // namespace korvel::base
