/*
 * Runs ReadWholeFile and WriteWholeFile against real files in a temporary directory and against
 * /dev/zero. The cases sit around the limit, where one byte more or less changes the result, and
 * the failing ones compare the system's exact wording.
 */
#include "base/file_io.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace korvel::base {
namespace {

using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A file longer than the limit is read to limit + 1 bytes, never further.
TEST(ReadWholeFile, ReadsToTheEndOrOneByteBeyondTheLimit) {
  const TempDir dir;
  // Each row gives the file's size, the limit and the length wanted back: 11 bytes with limit 10
  // come back whole, while 100 bytes are cut to 11.
  const struct {
    std::size_t size;
    std::size_t limit;
    std::size_t want;
  } cases[] = {
      {0, 10, 0},
      {10, 10, 10},
      {11, 10, 11},
      {100, 10, 11},
      {5, 0, 1},
      {0, 0, 0},
      {100000, std::numeric_limits<std::size_t>::max(), 100000},
      {5 << 20, 10 << 20, 5 << 20},  // past the huge-page threshold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, limit " << c.limit);
    std::string contents(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) {
      // A running alphabet rather than one repeated byte, so that a piece read into the wrong
      // place spoils the comparison.
      contents[i] = static_cast<char>('a' + i % 26);
    }
    WriteFile(dir / "f", contents);
    const auto read = ReadWholeFile(dir / "f", c.limit);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(AsText(*read), contents.substr(0, c.want));
  }
}

// A device whose size the system does not know, and that never ends.
TEST(ReadWholeFile, StopsOnADeviceThatNeverEnds) {
  // The buffer has to grow from a single byte here, and the result is one byte longer than the
  // limit.
  const auto read = ReadWholeFile("/dev/zero", 100000);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, Bytes(100001, 0));
}

TEST(ReadWholeFile, FailsWithTheSystemsReason) {
  const TempDir dir;
  EXPECT_EQ(ReadWholeFile(dir / "missing", 10).error(), "No such file or directory");
  EXPECT_EQ(ReadWholeFile(dir.path(), 10).error(), "Is a directory");
}

TEST(WriteWholeFile, CreatesOrTruncates) {
  const TempDir dir;
  const std::string path = dir / "out";
  // Longer than the five new bytes, so a missing truncation would leave a tail behind.
  WriteFile(path, "a longer text that is replaced");
  const Bytes data = {'n', 'e', 'w', 0, 0xff};
  ASSERT_TRUE(WriteWholeFile(path, data).has_value());
  // The length is given because the text holds a NUL.
  EXPECT_EQ(ReadFile(path), std::string("new\0\xff", 5));
}

TEST(WriteWholeFile, FailsWithTheSystemsReason) {
  const TempDir dir;
  EXPECT_EQ(WriteWholeFile(dir / "no" / "such", {}).error(), "No such file or directory");
  // A NUL would end the name early and write another file.
  const std::string name = (dir / "a").string() + std::string("\0b", 2);
  EXPECT_EQ(WriteWholeFile(name, {}).error(), "Invalid argument");
  EXPECT_TRUE(korvel::testing::ListDir(dir.path()).empty());
}

}  // namespace
}  // namespace korvel::base
