// Names for work in progress in a directory the user sees: ".korvel-", twelve random letters or
// digits, ".part". No download is ever named so (they all start with "downloaded_"). Uses the
// system's random source; nothing fails; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvel::base {

// How many fresh names a creator tries before it gives up on EEXIST.
inline constexpr int kHiddenNameAttempts = 16;

std::string HiddenName();

// Whether `name` can be published beside a hidden name: one entry of the directory, not a path.
inline bool IsEntryName(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

}  // namespace korvel::base
