// Reading a request target: its path and query apart, and its path with percent-escapes decoded.
// The router routes on the first, the listener hands handlers the second.
//
// Pure functions; thread-safe; a target without a usable path gives nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::server {

struct TargetParts {
  std::string_view path;   // still percent-encoded
  std::string_view query;  // without the "?"
};

// Splits origin-form "/p?q", or absolute-form "scheme://authority/p?q" as proxies send it (the
// path is "/" when the authority ends the target). nullopt for anything else ("*", "p").
std::optional<TargetParts> SplitTarget(std::string_view target);

// The target's path with percent-escapes decoded; nullopt when the target has no path that
// starts with "/" or holds a "%" not followed by two hexadecimal digits.
std::optional<std::string> DecodeTargetPath(std::string_view target);

}  // namespace korvel::server
