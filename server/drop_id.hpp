// Drop IDs: random version-4 UUIDs in their 36-character lower-case text form. Only names of
// this shape are ever looked up, served or expired as drops.
//
// NewDropId draws from the secure random source, whose failure ends the process (see
// crypto/random.hpp). Both functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvel::server {

std::string NewDropId();

// True for 36 lower-case hexadecimal digits grouped 8-4-4-4-12 by "-".
bool IsDropId(std::string_view id);

}  // namespace korvel::server
