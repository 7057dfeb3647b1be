/*
 * Checks the exact bytes of the progress line, first from ProgressLine() alone and then as a
 * TrackedReader writes them to a string stream. Line() rebuilds the expected text from a cell
 * count, a percentage and a newline flag, so the tests state those values and not the colour
 * codes.
 */
#include "client/tracked_reader.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace korvel::client {
namespace {

// `filled` must lie in 0 to 20, or the unsigned count of dashes would wrap.
std::string Line(int filled, std::string_view percent, bool newline) {
  std::string bar(static_cast<std::size_t>(filled), '=');
  bar.append(static_cast<std::size_t>(20 - filled), '-');
  return "\r\x1b[36mProgress: [" + bar + "] " + std::string(percent) + "%\x1b[0m" +
         (newline ? "\n" : "");
}

TEST(ProgressLineTest, DrawsBarPercentageAndNewlineRule) {
  struct Case {
    std::int64_t read;
    std::int64_t total;
    int filled;
    const char* percent;
    bool newline;
  };
  // In the second row 37 of 123 is 30.08 percent, which makes 6.016 cells, of which 6 are drawn.
  const Case cases[] = {
      {0, 123, 0, "0.00", false},
      {37, 123, 6, "30.08", false},
      {1999, 10000, 3, "19.99", false},  // 3.998 cells truncate to 3
      {123, 123, 20, "100.00", true},
      {10485759, 10485760, 19, "100.00", false},  // rounds to 100.00 before the bar is full
      {104, 100, 20, "104.00", false},            // past the total: full bar, no newline
      {105, 100, 20, "105.00", false},
      {1000, 1, 20, "100000.00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.read) + "/" + std::to_string(c.total));
    EXPECT_EQ(ProgressLine(c.read, c.total), Line(c.filled, c.percent, c.newline));
  }
}

TEST(TrackedReaderTest, PullRedrawsOnEveryReadIncludingTheFinalEmptyOne) {
  std::ostringstream out;
  const std::string source = "0123456789";
  TrackedReader reader(source, 10, out);
  std::string copied;
  char buffer[4];
  // Ten bytes through a four-byte buffer come as 4, 4, 2 and 0; the last call ends the loop but
  // has still redrawn, hence the second full line below.
  for (std::size_t n; (n = reader.Read(buffer)) > 0;) {
    copied.append(buffer, n);
  }
  EXPECT_EQ(copied, source);
  EXPECT_EQ(reader.BytesRead(), 10);
  EXPECT_EQ(out.str(), Line(8, "40.00", false) + Line(16, "80.00", false) +
                           Line(20, "100.00", true) + Line(20, "100.00", true));
}

TEST(TrackedReaderTest, PushShortOfTheTotalLeavesTheLineOpen) {
  std::ostringstream out;
  TrackedReader reader(200, out);
  // 50 of 200 fills 5 of 20 cells. The empty delivery repeats that line without a newline, as the
  // count is still short of the total.
  reader.Count(50);
  reader.Count(0);
  EXPECT_EQ(out.str(), Line(5, "25.00", false) + Line(5, "25.00", false));
}

TEST(TrackedReaderTest, OvershootGoesOnWithoutFailing) {
  std::ostringstream out;
  TrackedReader reader(10, out);
  for (int i = 0; i < 5; ++i) {
    reader.Count(10);
  }
  EXPECT_EQ(reader.BytesRead(), 50);
  // Only the end is compared: the first delivery meets the total and writes a newline, while the
  // fifth stands at 50 of 10.
  EXPECT_TRUE(out.str().ends_with(Line(20, "500.00", false)));
}

}  // namespace
}  // namespace korvel::client
