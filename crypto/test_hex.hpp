// Hex texts of byte strings, for tests that compare against published digests and vectors.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace korvel::crypto::testing {

// The bytes of well-formed lower- or upper-case hex digits.
inline base::Bytes FromHex(std::string_view hex) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(base::HexValue(hex[i]) * 16 + base::HexValue(hex[i + 1])));
  }
  return out;
}

inline std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) base::AppendHexByte(out, b, base::HexCase::kLower);
  return out;
}

}  // namespace korvel::crypto::testing
