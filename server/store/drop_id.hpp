// Drop IDs: random version-4 UUIDs in their 36-character lower-case text form. Only names of
// this shape are ever looked up, served or expired as drops; the health check's probe IDs are
// of this shape too, but never served.
//
// NewDropId draws from the secure random source, whose failure ends the process (see
// crypto/random.hpp). All functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::server {

std::string NewDropId();

// True for 36 lower-case hexadecimal digits grouped 8-4-4-4-12 by "-".
bool IsDropId(std::string_view id);

// The few IDs the health check stores its probes under: drop IDs, so that every store takes
// them, but of version 0, which NewDropId never draws. There are few enough that a start-up can
// remove whatever a check killed mid-way left by asking for each, whatever the store.
inline constexpr std::size_t kProbeSlots = 16;
// "00000000-0000-0000-0000-0000000000f" and the slot's hex digit; `slot` < kProbeSlots.
std::string ProbeDropId(std::size_t slot);
// True for the IDs ProbeDropId gives: never an upload's.
bool IsProbeDropId(std::string_view id);

}  // namespace korvel::server
