// Whole-file reading and writing for the commands. Failures come back as the system's reason
// ("No such file or directory"); callers add the file name. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "crypto/base64.hpp"

namespace korvel::client {

// Reads the file at `path` to its end, but stops after limit + 1 bytes, so a file that grew (or
// a device that never ends) shows up as a result longer than `limit` instead of eating memory.
std::expected<crypto::Bytes, std::string> ReadWholeFile(const std::string& path, std::size_t limit);

// Creates `name` (mode 0644 before the umask) or truncates it, and writes all of `data`. A name
// holding a NUL byte is refused, never shortened into another name.
std::expected<void, std::string> WriteWholeFile(const std::string& name,
                                                std::span<const std::uint8_t> data);

}  // namespace korvel::client
