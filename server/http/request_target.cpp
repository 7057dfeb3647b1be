/*
 * Splitting copies nothing, so the parts are views that live no longer than the caller's string;
 * decoding splits first, so a bad escape in the query does not refuse the target.
 */
#include "server/http/request_target.hpp"

#include <cctype>

#include "base/hex.hpp"

namespace korvel::server {

std::optional<TargetParts> SplitTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) {
      return std::nullopt;
    }
    for (const char c : target.substr(0, colon)) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    const auto rest = target.substr(colon + 3);
    const auto pathStart = rest.find_first_of("/?");
    if (pathStart == std::string_view::npos) {
      return TargetParts{"/", {}};
    }
    target = rest.substr(pathStart);
    if (target.starts_with('?')) {
      return TargetParts{"/", target.substr(1)};
    }
  }
  const auto question = target.find('?');
  if (question == std::string_view::npos) {
    return TargetParts{target, {}};
  }
  return TargetParts{target.substr(0, question), target.substr(question + 1)};
}

std::optional<std::string> DecodeTargetPath(std::string_view target) {
  const auto split = SplitTarget(target);
  if (!split) {
    return std::nullopt;
  }
  const std::string_view path = split->path;
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    // Both digits must lie inside the path: in "/download/%4" i is 10 and i + 2 equals the size,
    // 12.
    if (i + 2 >= path.size()) {
      return std::nullopt;
    }
    const int high = base::HexValue(path[i + 1]);
    const int low = base::HexValue(path[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding is single: "%252F" becomes "%2F".
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

}  // namespace korvel::server
