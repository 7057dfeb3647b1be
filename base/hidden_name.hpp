// Names for work in progress in a directory the user sees: ".korvel-", twelve random letters or
// digits, ".part". No download is ever named so (they all start with "downloaded_"). Uses the
// system's random source; nothing fails; thread-safe.
#pragma once

#include <string>

namespace korvel::base {

// How many fresh names a creator tries before it gives up on EEXIST.
inline constexpr int kHiddenNameAttempts = 16;

std::string HiddenName();

}  // namespace korvel::base
