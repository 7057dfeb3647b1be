/*
 * Checks which lines reach a captured log and with what count, on clocks the tests set themselves,
 * so nothing waits for real time. The fixture serves the cases with a movable clock; the others
 * build their objects locally, to end one early or to share its clock between threads.
 */
#include "server/core/repeated_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace korvel::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A repeated log on a clock the test moves, writing to a captured log.
class RepeatedLogTest : public ::testing::Test {
 protected:
  testing::LogCapture capture_;
  Logger log_{capture_.fd()};
  Clock::time_point now_{};
  // The lambda reads now_ at each call, so assigning now_ moves the clock. It is declared last to
  // be destroyed first, since its destructor may still write to log_.
  RepeatedLog repeated_{log_, [this] { return now_; }};
};

TEST_F(RepeatedLogTest, LogsTheFirstOfEachSecondAndCountsTheRestOnTheNext) {
  struct Step {
    Clock::duration at;
    const char* message;
  };
  const Step steps[] = {
      {0ms, "refused a"},     // logged
      {0ms, "refused b"},     // held
      {999ms, "refused c"},   // held: still the same second
      {1000ms, "refused d"},  // logged with the two held
      {1500ms, "refused e"},  // held
      {5s, "refused f"},      // logged with the one held, however late
      {7s, "refused g"},      // logged, nothing held
  };
  for (const Step& step : steps) {
    // Each `at` counts from the epoch, not from the step before: 1000ms is exactly kEvery after
    // the line written at 0ms, so it is logged.
    now_ = Clock::time_point{} + step.at;
    repeated_.Log(step.message);
  }
  EXPECT_EQ(capture_.Lines(), (std::vector<std::string>{
                                  "refused a",
                                  "refused d (and 2 more like it since the last one logged)",
                                  "refused f (and 1 more like it since the last one logged)",
                                  "refused g",
                              }));
}

TEST_F(RepeatedLogTest, FlushLogsWhatIsStillHeldOnce) {
  repeated_.Flush();
  EXPECT_EQ(capture_.Messages(), "");
  // The clock stands still, so three of the four are held.
  for (const char* message : {"first", "second", "third", "last"}) repeated_.Log(message);
  repeated_.Flush();
  repeated_.Flush();
  EXPECT_EQ(capture_.Lines(), (std::vector<std::string>{
                                  "first", "last (and 2 more like it since the last one logged)"}));
}

TEST(RepeatedLog, WhatIsHeldAtTheEndIsLoggedWhenItGoes) {
  testing::LogCapture capture;
  const Logger log(capture.fd());
  {
    // The inner block destroys the log before the capture is read; "two" is the only line held, so
    // it carries no count.
    RepeatedLog repeated(log, [] { return Clock::time_point{}; });
    repeated.Log("one");
    repeated.Log("two");
  }
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"one", "two"}));
}

// A flood from many threads in one second: one line at once and one count, none lost.
TEST(RepeatedLog, CountsEveryLineOfAConcurrentFlood) {
  testing::LogCapture capture;
  const Logger log(capture.fd());
  // Atomic because Log calls the clock before it takes its mutex, from several threads at once.
  std::atomic<int> tick{0};
  RepeatedLog repeated(log, [&] { return Clock::time_point{} + 1ms * tick.load(); });
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) repeated.Log("refused");
    });
  }
  for (auto& thread : threads) thread.join();
  // The flood ran wholly at tick 0, so 1 of its 2000 lines was written and 1999 are held for this
  // next one.
  tick = 1000;
  repeated.Log("refused");
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "refused", "refused (and " + std::to_string(kThreads * kEach - 1) +
                                                " more like it since the last one logged)"}));
}

}  // namespace
}  // namespace korvel::server
