// The `server` subcommand: loads the configuration, starts the expiry sweep, prints the banner
// to `out` and serves until serving fails. Log lines go to standard error.
#pragma once

#include <ostream>
#include <string>

namespace korvel::server {

// Returns the process exit status: 1 when serving fails (the failure is logged). Does not
// return while the service runs.
int Start(const std::string& configPath, std::ostream& out);

}  // namespace korvel::server
