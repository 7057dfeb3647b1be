// A connection's deadline: what it waits for, until when, and its timer. Steps move the
// deadline without touching the timer; the timer, when it fires early, asks DecideDeadline
// (connection_deadline.hpp) and waits again for what is left. Only a deadline brought forward
// re-arms it at once. The timer's handler is the session's, so it is handed in on each arming.
//
// Not thread-safe: it belongs to its connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

#include "server/http/connection_deadline.hpp"
#include "server/http/connection_limits.hpp"

namespace korvel::server {

class SessionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The first wait is for the header, timed from `first`.
  SessionDeadline(const boost::asio::any_io_executor& executor, Clock::time_point first,
                  const ConnectionLimits& limits)
      : timer_(executor),
        deadline_(first),
        headerTimeout_(limits.headerTimeout),
        idleTimeout_(limits.idleTimeout) {}

  ConnectionWait Waiting() const { return wait_; }

  // Waits for `wait` until `after` from now: true when that comes before the timer would
  // fire, and the timer must be armed again.
  [[nodiscard]] bool Set(ConnectionWait wait, Clock::duration after);
  [[nodiscard]] bool SetHeader() { return Set(ConnectionWait::kHeader, headerTimeout_); }
  [[nodiscard]] bool SetIdle(ConnectionWait wait) { return Set(wait, idleTimeout_); }
  // Waiting for room in the buffer budget: no deadline runs meanwhile.
  void WaitForRoom() { wait_ = ConnectionWait::kRoom; }
  // Progress in a body or an answer.
  void Progressed() { deadline_ = Clock::now() + idleTimeout_; }

  template <class Handler>
  void Arm(Handler&& handler) {
    timer_.expires_at(deadline_);
    timer_.async_wait(std::forward<Handler>(handler));
  }
  void Cancel() { timer_.cancel(); }

  // The timer fired: the verdict on the connection, `socket` looked at for an answer still
  // being read, `requestBegun` when bytes of a next request have come. Unless it closes, the
  // timer must be armed again.
  DeadlineVerdict Decide(int socket, bool requestBegun);

 private:
  // A written answer may still sit in the kernel's send buffer, megabytes of it, while the
  // client reads it: each look that finds less there than the last counts as progress.
  bool UnsentShrank(int socket);

  boost::asio::steady_timer timer_;
  Clock::time_point deadline_;
  ConnectionWait wait_ = ConnectionWait::kHeader;
  int unsent_ = 0;  // bytes in the send buffer at the last look
  Clock::duration headerTimeout_;
  Clock::duration idleTimeout_;
};

}  // namespace korvel::server
