// The names a bundle may hold, the same rules for the sender (before anything is sent) and the
// receiver (before anything is written): a relative path of parts separated by "/", each part
// non-empty, not "." or "..", at most NAME_MAX bytes, valid UTF-8 without control characters
// (C0, DEL, C1) or backslashes, and the whole at most PATH_MAX - 1 bytes. Plain functions;
// thread-safe; nothing fails.
#pragma once

#include <optional>
#include <string_view>

namespace korvel::client {

// Why `part`, one element of a path, is refused; nothing when it is fine.
std::optional<std::string_view> RefusedNamePart(std::string_view part);

// Why `path` is refused: the first refused part's reason, or the whole's (empty, absolute, too
// long); nothing when it is fine.
std::optional<std::string_view> RefusedEntryPath(std::string_view path);

}  // namespace korvel::client
