// The claim token of a v2 drop: derived from the drop key alone, so a receiver can present it
// before holding any byte of the drop. The sender hands the server only the token's SHA-256; the
// receiver presents the token; the server compares the SHA-256 of what was presented.
//
// Texts are padded URL-safe base64 of 32 bytes: 44 characters. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/digest.hpp"
#include "crypto/key_token.hpp"

namespace korvel::crypto {

using ClaimToken = KeyToken;  // HKDF-SHA-256(key, empty salt, "korvel v2 claim token")

// Derives the token from a drop key of any length (a short key used for a v1 drop derives a
// token as well; it just matches no v2 drop). Fails only when the cipher library fails.
std::expected<ClaimToken, std::string> DeriveClaimToken(std::span<const std::uint8_t> key);

// Reads a claim hash text: 44 characters of padded URL-safe base64 decoding to 32 bytes.
std::expected<Sha256Digest, std::string> DecodeClaimHashText(std::string_view text);

// The SHA-256 of the token that `tokenText` holds; fails when the text is not 32 bytes in padded
// URL-safe base64. For a server that hashes a presented token once and compares it to many.
std::expected<Sha256Digest, std::string> ClaimTokenHash(std::string_view tokenText);

// Whether `tokenText` is the text of a token whose SHA-256 is `hash`. Text that is not 32 bytes
// in padded URL-safe base64 never matches; otherwise the digests are compared in constant time,
// so the answer's timing reveals nothing about the stored hash.
bool ClaimTokenMatches(std::string_view tokenText, const Sha256Digest& hash);

}  // namespace korvel::crypto
