// The `server` subcommand: loads the configuration, prepares the storage directory, binds the
// port and then prints the banner (with the port bound) to `out`, then runs the drop service (with
// its expiry sweep every `sweepInterval`) until serving fails or SIGTERM or SIGINT asks for a clean
// stop. Log lines go to standard error.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace korvel::server {

// Returns the process exit status: 0 after a clean stop, 1 when the configuration file is
// invalid or serving fails, binding included (the failure is logged, and no banner printed). Does
// not return while the service runs.
int Start(const std::string& configPath, std::chrono::nanoseconds sweepInterval, std::ostream& out);

}  // namespace korvel::server
