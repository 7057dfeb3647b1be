/*
 * Resolves settings as written into limits the listener can use directly. Each timeout goes
 * through one parser with a fallback, and the connection cap is then fitted to the open-file limit
 * that the caller passes in, for which OpenFileLimit supplies the process's value.
 */
#include "server/http/connection_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <string>

#include "server/core/duration.hpp"

namespace korvel::server {
namespace {

using std::chrono::nanoseconds;

// Far beyond any useful timeout, yet a deadline this far off still fits the clock.
constexpr nanoseconds kLongestTimeout = std::chrono::hours(24 * 365 * 10);

nanoseconds TimeoutOf(const std::string& text, std::string_view key, nanoseconds fallback,
                      std::string_view fallbackText, const Logger& log) {
  if (text.empty()) return fallback;
  const auto parsed = ParseDuration(text);
  // Zero and negative durations parse but are refused here and fall through to the log line.
  // Overlong ones are shortened without a message.
  if (parsed && *parsed > nanoseconds::zero()) return std::min(*parsed, kLongestTimeout);
  log.Log("Invalid " + std::string(key) + " \"" + text + "\", using default " +
          std::string(fallbackText));
  return fallback;
}

}  // namespace

// With a descriptor limit of 1024, room is 960, so the default cap of 10000 becomes 960. With a
// limit of 100, room is 36 but half is 50, so descriptors is 50.
ConnectionLimits ConnectionLimitsOf(const ConnectionSettings& settings,
                                    std::uint64_t descriptorLimit, const Logger& log) {
  const ConnectionLimits defaults;
  ConnectionLimits limits;
  limits.headerTimeout =
      TimeoutOf(settings.headerTimeout, "header_timeout", defaults.headerTimeout, "30s", log);
  limits.idleTimeout =
      TimeoutOf(settings.idleTimeout, "idle_timeout", defaults.idleTimeout, "120s", log);
  if (settings.maxConnections > 0) {
    limits.maxConnections = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(settings.maxConnections),
                                std::numeric_limits<std::size_t>::max()));
  }
  // The comparison comes first because the subtraction is unsigned and would wrap below the
  // reserve; a limit of 10 gives room for 1 connection.
  const std::uint64_t room =
      descriptorLimit > kReservedDescriptors ? descriptorLimit - kReservedDescriptors : 1;
  if (limits.maxConnections > room) {
    // Only a cap the operator chose is worth a line; the default quietly fits the system.
    if (settings.maxConnections > 0) {
      log.Log("max_connections " + std::to_string(limits.maxConnections) + " lowered to " +
              std::to_string(room) + " (the open-file limit less " +
              std::to_string(kReservedDescriptors) + ")");
    }
    limits.maxConnections = static_cast<std::size_t>(room);
  }
  // Under a very low limit the reserve would leave connections' files nothing; half of the
  // limit is theirs then.
  limits.descriptors = static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max(room, descriptorLimit / 2), std::numeric_limits<std::size_t>::max()));
  if (settings.maxConnectionsPerAddress > 0) {
    limits.maxConnectionsPerAddress = static_cast<std::size_t>(settings.maxConnectionsPerAddress);
  }
  return limits;
}

std::chrono::nanoseconds ShutdownTimeoutOf(const ConnectionSettings& settings, const Logger& log) {
  return TimeoutOf(settings.shutdownTimeout, "shutdown_timeout", std::chrono::seconds(30), "30s",
                   log);
}

std::uint64_t OpenFileLimit() {
  rlimit limit{};
  // A failed call and an unlimited setting both yield the largest value, under which no connection
  // cap is lowered.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

}  // namespace korvel::server
