// A token derived from a drop key alone, for a request that proves the key without showing it:
// HKDF-SHA-256 of the key with an empty salt and a label of the token's own, 32 bytes. The
// server is handed only the token's SHA-256; the holder of the key presents the token.
//
// Texts are padded URL-safe base64 of 32 bytes: 44 characters. Fails only when the cipher library
// fails. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace korvel::crypto {

struct KeyToken {
  std::array<std::uint8_t, 32> token;  // HKDF-SHA-256(key, empty salt, label)
  std::string tokenText;               // the text the key's holder presents
  std::string hashText;                // the text of SHA-256(token) the sender hands the server
};

// Derives the token labelled `label` from a drop key of any length.
std::expected<KeyToken, std::string> DeriveKeyToken(std::span<const std::uint8_t> key,
                                                    std::string_view label);

}  // namespace korvel::crypto
