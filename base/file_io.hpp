// Whole-file reading and writing. Failures come back as the system's reason ("No such file or
// directory"); callers add the file name. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/bytes.hpp"

namespace korvel::base {

// Reads the file at `path` to its end, but stops after limit + 1 bytes, so a file that grew (or
// a device that never ends) shows up as a result longer than `limit` instead of eating memory.
// A directory fails to read (EISDIR).
std::expected<Bytes, std::string> ReadWholeFile(const std::string& path, std::size_t limit);

// Creates `name` (mode 0644 before the umask) or truncates it, and writes all of `data`. A name
// holding a NUL byte is refused, never shortened into another name.
std::expected<void, std::string> WriteWholeFile(const std::string& name,
                                                std::span<const std::uint8_t> data);

}  // namespace korvel::base
