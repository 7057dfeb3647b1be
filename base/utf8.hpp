// Strict UTF-8: the shortest form only, no surrogates (U+D800..U+DFFF), nothing past U+10FFFF.
// Plain functions; thread-safe; nothing fails.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvel::base {

// The length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or 0 when the bytes there
// do not start one (a stray continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF, a truncated sequence). Requires i < s.size().
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// True when `s` ends inside a sequence that starts at s[i] and is valid as far as it goes: what a
// character cut by the end of a window looks like. Requires i < s.size().
bool IsCutUtf8Sequence(std::string_view s, std::size_t i);

}  // namespace korvel::base
