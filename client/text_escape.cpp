/*
 * Makes foreign text fit to show on a terminal, in one pass over its bytes, and matches ASCII text
 * without regard to case. Escape() does the work behind the three public escaping functions, which
 * differ in the Mode they pass: it sorts each position into ASCII, broken UTF-8, hidden control or
 * ordinary character, then copies or escapes it. No state outlives a call.
 */
#include "client/text_escape.hpp"

#include <cstdint>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace korvel::client {

namespace {

void AppendByteEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      out += "\\x";
      base::AppendHexByte(out, c, base::HexCase::kLower);
  }
}

// Writes four hex digits, which is enough because IsHiddenControl() accepts nothing above U+2069;
// a code above 0xffff would lose its upper bits here.
void AppendCodePointEscape(std::string& out, unsigned code) {
  out += "\\u";
  base::AppendHexByte(out, static_cast<std::uint8_t>(code >> 8), base::HexCase::kLower);
  base::AppendHexByte(out, static_cast<std::uint8_t>(code), base::HexCase::kLower);
}

// The code point of the valid UTF-8 sequence of `len` bytes at s[i].
unsigned CodePoint(std::string_view s, std::size_t i, std::size_t len) {
  const auto at = [&](std::size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(s[k]));
  };
  // The lead byte's length marker is masked off, then each continuation byte adds six bits. For E2
  // 80 AE the mask is 0x0f, and the code grows from 0x2 to 0x80 to 0x202e.
  unsigned code = at(i) & (len == 1 ? 0x7fu : 0xffu >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    code = (code << 6) | (at(i + k) & 0x3fu);
  }
  return code;
}

// Code points a terminal acts on or that make text display as something else: the C1 controls
// (U+009B opens a sequence) and the bidirectional controls, which reorder what follows them
// ("invoice" U+202E "gpj.exe" displays as "invoiceexe.jpg").
bool IsHiddenControl(unsigned code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x61c || code == 0x200e || code == 0x200f ||
         (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

enum class Mode { kPlain, kQuoted, kText };

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Tested before the control range, which would otherwise escape the newline and tab too.
      if (mode == Mode::kText && (c == '\n' || c == '\t')) {
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        AppendByteEscape(out, c);
      } else {
        if (mode == Mode::kQuoted && (c == '"' || c == '\\')) {
          out += '\\';
        }
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t len = base::Utf8SequenceLength(s, i);
    // Only one byte is consumed, so decoding resumes at the very next one: the surrogate ED A0 80
    // comes out as three separate escapes.
    if (len == 0) {
      AppendByteEscape(out, c);
      ++i;
    } else if (const unsigned code = CodePoint(s, i, len); IsHiddenControl(code)) {
      AppendCodePointEscape(out, code);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

// Folds only `s`, so an upper-case letter in the pattern can never match; an empty prefix matches
// everything. The length test keeps s[i] in range.
bool StartsWithIgnoringCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    const char c = s[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerPrefix[i]) {
      return false;
    }
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && StartsWithIgnoringCase(s, lower);
}

std::string EscapeControls(std::string_view s) { return Escape(s, Mode::kPlain); }

std::string EscapeControlsInText(std::string_view s) { return Escape(s, Mode::kText); }

std::string Quote(std::string_view s) { return '"' + Escape(s, Mode::kQuoted) + '"'; }

}  // namespace korvel::client
