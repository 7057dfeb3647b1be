/*
 * Runs HKDF straight into the result's token field, hashes those raw bytes, then encodes token and
 * hash as text. The texts are filled in last, so an error from either step returns no partial
 * result.
 */
#include "crypto/key_token.hpp"

#include <openssl/crypto.h>

#include "crypto/base64.hpp"
#include "crypto/digest.hpp"

namespace korvel::crypto {

std::expected<KeyToken, std::string> DeriveKeyToken(std::span<const std::uint8_t> key,
                                                    std::string_view label) {
  KeyToken derived;
  if (auto made = HkdfSha256(key, {}, label, derived.token); !made) {
    return std::unexpected(made.error());
  }
  const auto hash = Sha256(derived.token);
  if (!hash) {
    // Wipes the derived token before the early return, since leaving scope would not clear it.
    OPENSSL_cleanse(derived.token.data(), derived.token.size());
    return std::unexpected(hash.error());
  }
  derived.tokenText = Base64Encode(derived.token, Base64Alphabet::kUrlSafe);
  derived.hashText = Base64Encode(*hash, Base64Alphabet::kUrlSafe);
  return derived;
}

}  // namespace korvel::crypto
