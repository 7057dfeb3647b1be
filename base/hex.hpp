// Hexadecimal digits: writing a byte as two digits and reading one digit back. Plain constexpr
// functions; thread-safe; nothing fails.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::base {

enum class HexCase { kLower, kUpper };

// The digit for `value` (0 to 15).
constexpr char HexDigit(unsigned value, HexCase letters) {
  constexpr const char* kLower = "0123456789abcdef";
  constexpr const char* kUpper = "0123456789ABCDEF";
  return (letters == HexCase::kLower ? kLower : kUpper)[value & 0xf];
}

// Appends `byte` as two digits, the high one first.
inline void AppendHexByte(std::string& out, std::uint8_t byte, HexCase letters) {
  out += HexDigit(byte >> 4, letters);
  out += HexDigit(byte, letters);
}

// The value of a digit in either case, or -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace korvel::base
