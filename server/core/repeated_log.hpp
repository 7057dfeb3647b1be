// One kind of log line that may come in floods (refused connections, refused uploads): the
// first in a second is logged at once, the rest of that second are only counted, and the count
// rides on the next line logged, as " (and 41 more like it since the last one logged)". A count
// still held when no later line comes is logged by Flush, which the destructor calls.
//
// Thread-safe, provided the clock is; the Logger must outlive the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/log.hpp"

namespace korvel::server {

class RepeatedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RepeatedLog(const Logger& log, Clock clock = {});  // empty clock: steady_clock::now
  ~RepeatedLog();
  RepeatedLog(const RepeatedLog&) = delete;
  RepeatedLog& operator=(const RepeatedLog&) = delete;

  void Log(std::string_view message);

  // Logs the last line held back, with the count of the others, if any were held back.
  void Flush();

 private:
  static constexpr std::chrono::seconds kEvery{1};

  // Writes `message` with the count held back so far, and starts a new second.
  void Write(std::string_view message, std::uint64_t others);

  const Logger& log_;
  const Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> lastWritten_;
  std::uint64_t held_ = 0;  // lines not logged since the last one that was
  std::string lastHeld_;    // the latest of them, for Flush
};

}  // namespace korvel::server
