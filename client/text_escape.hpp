// Escapes for text that arrives from elsewhere (a sender's file name, a URL typed by the user)
// before it is shown on a terminal, so that it can never drive the terminal, plus the ASCII
// case-insensitive matching the rest of the client shares. Plain
// functions; thread-safe; nothing fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::client {

// `s` with control characters (C0, DEL, C1), the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069) and bytes outside valid UTF-8 written as escapes
// (\n, \t, ..., \x1b, \u009b, \u202e); printable text, non-ASCII letters included, stays as it is.
std::string EscapeControls(std::string_view s);

// The same for running text: newlines and tabs stay as they are.
std::string EscapeControlsInText(std::string_view s);

// ASCII case-insensitive comparisons against a lower-case pattern (header names, JSON keys).
bool StartsWithIgnoringCase(std::string_view s, std::string_view lowerPrefix);
bool EqualsIgnoringCase(std::string_view s, std::string_view lower);

// `s` in double quotes, escaped as by EscapeControls and with `"` and `\` escaped too.
std::string Quote(std::string_view s);

}  // namespace korvel::client
