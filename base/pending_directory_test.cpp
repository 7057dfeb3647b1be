/*
 * Fills pending directories in a temporary one and looks at what is left in the parent afterwards.
 * Fill works through the descriptor alone, so the tests need not know the hidden name. They cover
 * the three ways out: dropped without Publish, published over different kinds of entry, and
 * refused.
 */
#include "base/pending_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_descriptor.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::base {
namespace {

namespace fs = std::filesystem;
using korvel::testing::ListDir;
using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

// Puts a file and a subdirectory with a file into the pending directory, as an unpacker would.
void Fill(const PendingDirectory& pending) {
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(::mkdirat(pending.Descriptor(), "sub", 0755), 0);
  UniqueFd file(::openat(pending.Descriptor(), "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644));
  ASSERT_TRUE(file.IsOpen());
  ASSERT_TRUE(WriteAll(file.Get(), std::as_bytes(std::span(std::string_view("new")))));
}

TEST(PendingDirectory, GoesWithAllItHoldsUnlessPublished) {
  const TempDir dir;
  {
    auto pending = PendingDirectory::Create(dir.path().string());
    ASSERT_TRUE(pending.has_value()) << pending.error();
    Fill(*pending);
    // The one entry is the hidden directory, which shows that the check after the scope has
    // something to miss.
    ASSERT_EQ(ListDir(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(PendingDirectory, PublishReplacesWhatHasTheNameNeverWhereALinkPoints) {
  const TempDir dir;
  const TempDir elsewhere;
  WriteFile(elsewhere / "kept", "keep me");
  fs::create_symlink(elsewhere.path(), dir / "as-link");
  WriteFile(dir / "as-file", "old");
  fs::create_directories(dir / "as-directory" / "deep");
  WriteFile(dir / "as-directory" / "deep" / "old.txt", "old");
  // The first name is free and takes the plain rename; the other three are taken and go through
  // the exchange.
  for (const std::string name : {"new", "as-link", "as-file", "as-directory"}) {
    SCOPED_TRACE(name);
    auto pending = PendingDirectory::Create(dir.path().string());
    ASSERT_TRUE(pending.has_value()) << pending.error();
    Fill(*pending);
    const auto published = pending->Publish(name);
    ASSERT_TRUE(published.has_value()) << published.error();
    EXPECT_FALSE(fs::is_symlink(dir / name));
    // Only the new content may show: the old directory is replaced, not merged, so "deep" must be
    // gone.
    EXPECT_EQ(ListDir(dir / name), std::vector<std::string>{"sub"});
    EXPECT_EQ(ReadFile(dir / name / "sub" / "new.txt"), "new");
  }
  // No hidden name may remain, although each exchange left the replaced entry under one.
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"as-directory", "as-file", "as-link", "new"}));
  EXPECT_EQ(ReadFile(elsewhere / "kept"), "keep me");
}

TEST(PendingDirectory, ANameWithASlashIsRefusedAndNothingStays) {
  const TempDir dir;
  auto pending = PendingDirectory::Create(dir.path().string());
  ASSERT_TRUE(pending.has_value()) << pending.error();
  EXPECT_FALSE(pending->Publish("a/b").has_value());
  // Checked while `pending` is still alive: the refused Publish itself has to clean up, not the
  // destructor.
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

}  // namespace
}  // namespace korvel::base
