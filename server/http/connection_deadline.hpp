// What a connection's timer decides when it fires: wait on (until when, for what) or close (and
// which line to log). A pure function, so every case is a row of a table test; the session
// gathers the facts and carries the verdict out. Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

namespace korvel::server {

// What the connection is waiting for, which decides its time limit and its log line.
// kRoom: room in the buffer budget; no deadline runs meanwhile, since a crowd of uploads is no
// fault of this client's.
enum class ConnectionWait { kHeader, kNextRequest, kTransfer, kDrain, kRoom };

struct DeadlineFacts {
  using Clock = std::chrono::steady_clock;
  ConnectionWait wait = ConnectionWait::kHeader;
  Clock::time_point now;
  Clock::time_point deadline;
  // The kernel's send queue held less than at the last look: the client reads the answer.
  bool unsentShrank = false;
  // Bytes of a next request have arrived on a connection idle between requests.
  bool requestBegun = false;
  Clock::duration headerTimeout;
  Clock::duration idleTimeout;
};

struct DeadlineVerdict {
  bool close = false;
  ConnectionWait wait = ConnectionWait::kHeader;  // what the connection waits for now
  DeadlineFacts::Clock::time_point deadline;      // when to look again, unless closing
  std::string_view logLine;                       // with close: the line to log, if any
};

inline constexpr std::string_view kHeaderTimeoutLine =
    "http: connection closed: no complete request header within header_timeout";
inline constexpr std::string_view kIdleTimeoutLine =
    "http: connection closed: no progress within idle_timeout";

DeadlineVerdict DecideDeadline(const DeadlineFacts& facts);

}  // namespace korvel::server
