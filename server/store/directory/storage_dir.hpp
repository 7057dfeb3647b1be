// The storage directory at start-up: created private to the server when it is missing, with a
// warning when an existing one is open to other local users (they could list drop IDs, and so
// burn drops, or copy sealed drops).
//
// Never fails: a directory that cannot be created shows up as the first upload's write error.
// Runs once, before the service's threads exist.
#pragma once

#include <string>

#include "server/core/log.hpp"

namespace korvel::server {

// Creates `storagePath` when it does not exist, with mode 0700 (missing parents 0755), less the
// umask. An existing directory with any group or other permission bits gets one warning line.
// The empty path stands for the current directory, which is never created.
void PrepareStorage(const std::string& storagePath, const Logger& log);

}  // namespace korvel::server
