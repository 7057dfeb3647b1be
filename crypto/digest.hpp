// SHA-256, HKDF-SHA-256 (RFC 5869) and a comparison whose time does not depend on where two
// byte strings differ.
//
// The digest and key-derivation functions fail only when the cipher library cannot set itself
// up (out of memory); they report that as an error text, never print it. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace korvel::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

std::expected<Sha256Digest, std::string> Sha256(std::span<const std::uint8_t> data);

// Fills `out` (at most 255 × 32 bytes) with HKDF-SHA-256 of `ikm`, `salt` and `info`. An empty
// salt is RFC 5869's default: hash-length zero bytes.
std::expected<void, std::string> HkdfSha256(std::span<const std::uint8_t> ikm,
                                            std::span<const std::uint8_t> salt,
                                            std::string_view info, std::span<std::uint8_t> out);

// Equal lengths and equal bytes. The time taken depends on the lengths only, never on the bytes.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace korvel::crypto
