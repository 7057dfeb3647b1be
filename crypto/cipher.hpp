// The sealed-text cipher: AES-GCM with a fresh 12-byte nonce per call, sealed bytes laid out as
// nonce | ciphertext | 16-byte tag, no associated data, carried as padded URL-safe base64.
//
// Keys of 16, 24 or 32 bytes select AES-128, -192 or -256; any other length is an error.
// Errors are returned, never printed. A failing random source ends the process (random.hpp).
// Key material held by these functions is wiped before they return. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/base64.hpp"

namespace korvel::crypto {

inline constexpr std::size_t kKeySize = 32;

// A fresh 32-byte drop key from the secure random source.
std::expected<Bytes, std::string> GenerateKey();

// Seals `data` under `key` and returns the sealed text.
std::expected<std::string, std::string> Encrypt(std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> key);

// Opens sealed text. Errors: the base64 decoder's error, "ciphertext too short" below 12
// decoded bytes, an invalid key length, or an authentication failure.
std::expected<Bytes, std::string> Decrypt(std::string_view cryptoText,
                                          std::span<const std::uint8_t> key);

// The key's text form shown to users: padded URL-safe base64 (44 characters for 32 bytes).
std::string EncodeKeyText(std::span<const std::uint8_t> key);

// Reads a key text typed by a user. Fails on text that is not padded URL-safe base64 or that
// does not decode to 16, 24 or 32 bytes.
std::expected<Bytes, std::string> DecodeKeyText(std::string_view text);

}  // namespace korvel::crypto
