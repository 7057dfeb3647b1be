// The expiry sweep: drops that nobody fetched within the retention are deleted.
//
// A pass never fails: a directory that cannot be listed makes it do nothing, entries that
// cannot be examined are skipped, and a failed removal is logged. Passes may run beside the
// request handlers; the file system settles any race over one drop.
#pragma once

#include <chrono>
#include <string>

#include "server/config.hpp"
#include "server/log.hpp"

namespace korvel::server {

// One pass: removes every entry of `storagePath` whose modification time is more than `ttl`
// before `now`, in ascending order of name, logging each removal. Never fails; a missing
// directory makes the pass do nothing.
void cleanupExpiredFiles(const std::string& storagePath, std::chrono::nanoseconds ttl,
                         const Logger& log, std::chrono::system_clock::time_point now);

// The same, measured against the current time.
void cleanupExpiredFiles(const std::string& storagePath, std::chrono::nanoseconds ttl,
                         const Logger& log);

// The retention to sweep with: config.Retention parsed, or 24 hours (with a log line) when
// the text is invalid.
std::chrono::nanoseconds RetentionOf(const Config& config, const Logger& log);

// Starts the background thread that sweeps once per interval for the life of the process.
// The interval is one hour unless KORVEL_SWEEP_INTERVAL holds a valid positive duration text.
// The thread keeps its own copy of config.StoragePath; `log` must outlive the process's
// serving.
void StartExpirySweep(const Config& config, std::chrono::nanoseconds ttl, const Logger& log);

// The same with an explicit interval between passes (the first pass comes one interval after
// the start).
void StartExpirySweep(const Config& config, std::chrono::nanoseconds ttl, const Logger& log,
                      std::chrono::nanoseconds interval);

}  // namespace korvel::server
