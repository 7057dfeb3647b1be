/*
 * Checks a bundle path and gives the reason for a refusal as a view of a string literal, so the
 * caller has nothing to keep alive. RefusedEntryPath looks at the whole path first, then passes
 * each part between slashes to RefusedNamePart and stops at the first reason.
 */
#include "client/bundle_names.hpp"

#include <limits.h>

#include "base/utf8.hpp"

namespace korvel::client {

namespace {

// `length` must come from a valid sequence at `i`, since for a length of 2 the next byte is read
// too.
bool IsControl(std::string_view s, std::size_t i, std::size_t length) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (length == 1) {
    return c < 0x20 || c == 0x7f;
  }
  // U+0080..U+009F are 0xC2 0x80..0x9F.
  return length == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
}

}  // namespace

std::optional<std::string_view> RefusedNamePart(std::string_view part) {
  if (part.empty()) {
    return "an empty name";
  }
  if (part == "." || part == "..") {
    return "a path through . or ..";
  }
  if (part.size() > NAME_MAX) {
    return "a name longer than 255 bytes";
  }
  for (std::size_t i = 0; i < part.size();) {
    const std::size_t length = base::Utf8SequenceLength(part, i);
    // Has to return here: adding a length of 0 to `i` would keep the loop in place forever.
    if (length == 0) {
      return "a name that is not UTF-8";
    }
    if (IsControl(part, i, length)) {
      return "a control character in the name";
    }
    if (part[i] == '\\') {
      return "a backslash in the name";
    }
    i += length;
  }
  return std::nullopt;
}

std::optional<std::string_view> RefusedEntryPath(std::string_view path) {
  if (path.empty()) {
    return "an empty name";
  }
  if (path.front() == '/') {
    return "an absolute path";
  }
  // PATH_MAX includes the terminating null byte, hence `>=` here where the name check has `>`.
  if (path.size() >= PATH_MAX) {
    return "a path longer than 4095 bytes";
  }
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // Without another slash the count runs past the end and substr stops there. Both `a//b` and
    // `a/` give an empty part, which is refused.
    const std::string_view part = path.substr(start, slash - start);
    if (auto refused = RefusedNamePart(part)) {
      return refused;
    }
    if (slash == std::string_view::npos) {
      return std::nullopt;
    }
    start = slash + 1;
  }
}

}  // namespace korvel::client
