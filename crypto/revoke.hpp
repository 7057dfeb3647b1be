// The revoke token: derived from the drop key alone under a label of its own, so that it tells
// nothing of the claim token. The sender hands the server the token's SHA-256 with the upload;
// whoever holds the key presents the token to take back a drop nobody has fetched yet.
//
// Texts as for every key token (crypto/key_token.hpp). Fails only when the cipher library fails.
// Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "crypto/key_token.hpp"

namespace korvel::crypto {

using RevokeToken = KeyToken;  // HKDF-SHA-256(key, empty salt, "korvel revoke token")

// Derives the token from a drop key of any length: drops of either format can be revoked.
std::expected<RevokeToken, std::string> DeriveRevokeToken(std::span<const std::uint8_t> key);

}  // namespace korvel::crypto
