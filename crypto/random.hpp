// Bytes from the operating system's cryptographically secure random source.
//
// A failing source cannot be worked around and is never expected in normal use, so
// SecureRandomBytes does not return an error: it prints a diagnostic to standard error and
// ends the process with status 2. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace korvel::crypto {

// Fills every byte of `out`, insisting on all of them.
void SecureRandomBytes(std::span<std::uint8_t> out);

}  // namespace korvel::crypto
