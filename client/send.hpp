// The `send` subcommand: seals one local file into a drop and uploads it over `transport` (the
// front end passes the curl transport; tests pass a fake one).
//
// Writes every message and the progress line to `out`; an internal failure (sealing failed)
// writes a diagnostic to `err`. Returns the exit status: 0 after printing the new drop, 1 for
// every reported failure, 2 for an internal failure.
#pragma once

#include <ostream>
#include <string>

#include "client/transport.hpp"

namespace korvel::client {

int Send(const std::string& serverURL, const std::string& path, std::ostream& out,
         std::ostream& err, Transport& transport);

}  // namespace korvel::client
