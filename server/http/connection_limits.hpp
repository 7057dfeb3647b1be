// The listener's limits on time and on connections, resolved from their settings as written.
//
// A timeout that is absent or empty means its default; one that is not a valid positive
// duration text is logged and replaced by its default. A connection cap of zero or less means
// the default (max_connections) or no cap (max_connections_per_address). Pure apart from the
// log line; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/core/log.hpp"

namespace korvel::server {

// The connection settings as the operator wrote them: duration texts and caps.
struct ConnectionSettings {
  std::string headerTimeout{};
  std::string idleTimeout{};
  std::int64_t maxConnections = 0;
  std::int64_t maxConnectionsPerAddress = 0;
  std::string shutdownTimeout{};
};

struct ConnectionLimits {
  // From a connection's start, or from the first byte of a later request, to its whole header.
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(30);
  // The longest time without progress in a body or an answer, or between two requests.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  std::size_t maxConnections = 10000;
  std::size_t maxConnectionsPerAddress = 0;  // 0: no cap
  // Descriptors that connections and the drop files they hold open may use together (0: no
  // bound). Past three quarters of it new uploads are refused, so that downloads, health checks
  // and new connections still find descriptors.
  std::size_t descriptors = 0;
  // What the buffers of bodies in flight may hold together; past it, connections wait for room.
  std::size_t bufferMemory = 64 * 1024 * 1024;
};

// Descriptors kept back from connections for storage, the log and the listener itself.
inline constexpr std::uint64_t kReservedDescriptors = 64;

// The limits `settings` ask for, with max_connections held below `descriptorLimit` (the
// process's open-file limit) less kReservedDescriptors.
ConnectionLimits ConnectionLimitsOf(const ConnectionSettings& settings,
                                    std::uint64_t descriptorLimit, const Logger& log);

// How long a clean stop waits for requests under way: settings.shutdownTimeout, read like the
// timeouts above (default 30 seconds).
std::chrono::nanoseconds ShutdownTimeoutOf(const ConnectionSettings& settings, const Logger& log);

// The process's current (soft) open-file limit.
std::uint64_t OpenFileLimit();

}  // namespace korvel::server
