/*
 * Runs the timer's decision over a table of snapshots, one row per situation, and compares the
 * verdict's fields. Time is a fixed point rather than the real clock, so the results are exact and
 * nothing sleeps.
 */
#include "server/http/connection_deadline.hpp"

#include <gtest/gtest.h>

namespace korvel::server {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineFacts::Clock;
using enum ConnectionWait;

TEST(DecideDeadline, WaitsClosesOrMovesOnAsEachWaitRequires) {
  // An arbitrary instant; the rows give their deadlines relative to it, with zero or a negative
  // offset meaning late.
  const Clock::time_point now{100s};
  struct Case {
    const char* name;
    ConnectionWait wait;
    Clock::duration deadlineFromNow;
    bool unsentShrank;
    bool requestBegun;
    bool close;
    ConnectionWait waitAfter;
    Clock::duration nextLookFromNow;  // unless closing
    std::string_view logLine;
  };
  // With 10s for headers and 30s for idling, the expected next look tells which limit was
  // restarted: 10s the header's, 30s the idle one, while 2s shows a deadline left as it was.
  const Case cases[] = {
      {"header still in time", kHeader, 2s, false, false, false, kHeader, 2s, ""},
      {"header late", kHeader, 0s, false, false, true, kHeader, 0s, kHeaderTimeoutLine},
      // A header that trickles in gets no more time for it.
      {"header late, bytes leaving", kHeader, 0s, true, false, true, kHeader, 0s,
       kHeaderTimeoutLine},
      {"idle between requests, late", kNextRequest, -1s, false, false, true, kNextRequest, 0s,
       kIdleTimeoutLine},
      {"idle, next request begun", kNextRequest, -1s, false, true, false, kHeader, 10s, ""},
      {"transfer late", kTransfer, 0s, false, false, true, kTransfer, 0s, kIdleTimeoutLine},
      // A client reading a large answer out of the kernel's queue is making progress.
      {"transfer late, client reading", kTransfer, 0s, true, false, false, kTransfer, 30s, ""},
      {"drain over", kDrain, 0s, false, false, true, kDrain, 0s, ""},
      {"waiting for room", kRoom, -5s, false, false, false, kRoom, 30s, ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as the checks below are shared by all rows.
    SCOPED_TRACE(c.name);
    const DeadlineVerdict verdict = DecideDeadline({.wait = c.wait,
                                                    .now = now,
                                                    .deadline = now + c.deadlineFromNow,
                                                    .unsentShrank = c.unsentShrank,
                                                    .requestBegun = c.requestBegun,
                                                    .headerTimeout = 10s,
                                                    .idleTimeout = 30s});
    EXPECT_EQ(verdict.close, c.close);
    EXPECT_EQ(verdict.wait, c.waitAfter);
    EXPECT_EQ(verdict.logLine, c.logLine);
    // A closing verdict's deadline has no meaning, so it is compared only when the connection
    // lives on.
    if (!c.close) {
      EXPECT_EQ(verdict.deadline, now + c.nextLookFromNow);
    }
  }
}

}  // namespace
}  // namespace korvel::server
