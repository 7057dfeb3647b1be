// The expiry sweep: drops that nobody fetched within the retention are deleted.
#pragma once

#include <chrono>
#include <string>

#include "server/config.hpp"
#include "server/log.hpp"

namespace korvel::server {

// One pass: removes every entry of `storagePath` whose modification time is more than `ttl`
// ago, in ascending order of name, logging each removal. Never fails; a missing directory
// makes the pass do nothing.
void cleanupExpiredFiles(const std::string& storagePath, std::chrono::nanoseconds ttl,
                         const Logger& log);

// The retention to sweep with: config.Retention parsed, or 24 hours (with a log line) when
// the text is invalid.
std::chrono::nanoseconds RetentionOf(const Config& config, const Logger& log);

// Starts the background thread that sweeps once per interval for the life of the process.
// The interval is one hour unless KORVEL_SWEEP_INTERVAL holds a valid positive duration text.
// `config` and `log` must outlive the process's serving.
void StartExpirySweep(const Config& config, std::chrono::nanoseconds ttl, const Logger& log);

}  // namespace korvel::server
