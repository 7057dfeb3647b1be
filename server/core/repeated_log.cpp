/*
 * Log and Flush take the mutex and hand Write a count already reset to zero, so each held line is
 * reported once.
 */
#include "server/core/repeated_log.hpp"

#include <utility>

namespace korvel::server {

RepeatedLog::RepeatedLog(const Logger& log, Clock clock)
    : log_(log),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

RepeatedLog::~RepeatedLog() { Flush(); }

void RepeatedLog::Log(std::string_view message) {
  // Read before the lock, so it may precede lastWritten_; the negative difference then counts as
  // within the second.
  const auto now = clock_();
  const std::lock_guard lock(mutex_);
  if (lastWritten_ && now - *lastWritten_ < kEvery) {
    ++held_;
    lastHeld_.assign(message);
    return;
  }
  lastWritten_ = now;
  Write(message, std::exchange(held_, 0));
}

void RepeatedLog::Flush() {
  const std::lock_guard lock(mutex_);
  if (held_ == 0) return;
  // The line written is itself one of those held: three held give 2.
  Write(lastHeld_, std::exchange(held_, 0) - 1);
}

void RepeatedLog::Write(std::string_view message, std::uint64_t others) {
  if (others == 0) {
    log_.Log(message);
    return;
  }
  std::string line(message);
  line += " (and " + std::to_string(others) + " more like it since the last one logged)";
  log_.Log(line);
}

}  // namespace korvel::server
