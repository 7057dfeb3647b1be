/*
 * Drives the logger into a captured descriptor and compares the text read back with what was
 * logged. An injected fixed clock makes the prefix predictable, while the default clock is
 * bracketed between two readings of the current time.
 */
#include "server/core/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace korvel::server {
namespace {

using korvel::testing::LogCapture;

class LoggerTest : public ::testing::Test {
 protected:
  std::string Written() const { return log_.Text(); }

  LogCapture log_;
  // Declared after log_ because members initialise in declaration order and this one reads from
  // it.
  int fd_ = log_.fd();
};

TEST_F(LoggerTest, PrefixesLocalDateAndTimeWithZeroPadding) {
  // Single-digit fields everywhere show the padding; mktime makes it local time.
  std::tm local{};
  local.tm_year = 2009 - 1900;
  // Months count from zero, so 1 is February.
  local.tm_mon = 1;
  local.tm_mday = 3;
  local.tm_hour = 4;
  local.tm_min = 5;
  local.tm_sec = 6;
  // Negative lets mktime work out whether daylight saving applies, so the hour stays 4.
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);

  const Logger log(fd_, [when] { return when; });
  log.Log("Stored new item: x (3 bytes)");
  log.Log("already ends in a newline\n");
  log.Log("");
  EXPECT_EQ(Written(),
            "2009/02/03 04:05:06 Stored new item: x (3 bytes)\n"
            "2009/02/03 04:05:06 already ends in a newline\n"
            "2009/02/03 04:05:06 \n");
}

TEST_F(LoggerTest, DefaultClockIsTheCurrentTime) {
  // If the second ticks over during the call, the line still matches one of the two readings.
  const std::time_t before = std::time(nullptr);
  Logger(fd_).Log("now");
  const std::time_t after = std::time(nullptr);

  char earliest[32];
  char latest[32];
  std::tm local{};
  std::strftime(earliest, sizeof earliest, "%Y/%m/%d %H:%M:%S now\n", localtime_r(&before, &local));
  std::strftime(latest, sizeof latest, "%Y/%m/%d %H:%M:%S now\n", localtime_r(&after, &local));
  const std::string line = Written();
  EXPECT_TRUE(line == earliest || line == latest) << line;
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  const Logger log(fd_, [] { return std::time_t{0}; });
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      // 2000 bytes exceed the logger's 512-byte stack buffer, so each line takes the heap path.
      const std::string message(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.Log(message);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::string written = Written();
  int lines = 0;
  for (std::size_t start = 0; start < written.size(); ++lines) {
    const std::size_t end = written.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // The prefix is 20 characters: 11 for the date and its space, 9 for the time and its space.
    const std::string message = written.substr(start + 20, end - start - 20);
    ASSERT_EQ(message, std::string(2000, message.front())) << "line " << lines;
    start = end + 1;
  }
  // 8 * 200 = 1600; the count catches lost lines, which the check on each line cannot see.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace korvel::server
