// A moment as the user reads it: the local date and time and the zone's abbreviation,
// "YYYY-MM-DD HH:MM:SS ZONE", in the zone the process runs in (TZ, else the system's).
// Nothing fails: a moment the C library cannot place is shown as UTC. Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace korvel::client {

std::string LocalTimeText(std::chrono::system_clock::time_point when);

}  // namespace korvel::client
