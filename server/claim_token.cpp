/*
 * Turns claim text into raw 32-byte values and decides whether a presented token opens a drop.
 * Hashes and tokens share one strict decoding; a token is then hashed and compared with the stored
 * hash. Text that fails to decode matches no hash.
 */
#include "server/claim_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "crypto/base64.hpp"

namespace korvel::server {
namespace {

constexpr std::size_t kHashSize = 32;
constexpr std::size_t kEncodedSize = 44;

std::optional<std::string> Decode32(std::string_view text) {
  if (text.size() != kEncodedSize) return std::nullopt;
  const auto bytes = crypto::Base64Decode(text, crypto::Base64Alphabet::kUrlSafe);
  // The text length does not settle this: 44 characters can also carry 31 or 33 bytes, depending
  // on padding.
  if (!bytes || bytes->size() != kHashSize) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The SHA-256 of the token in `presented`, or nothing when it does not decode.
std::optional<std::string> TokenHash(std::string_view presented) {
  const auto token = Decode32(presented);
  if (!token) return std::nullopt;
  std::array<unsigned char, kHashSize> digest{};
  unsigned int length = 0;
  if (EVP_Digest(token->data(), token->size(), digest.data(), &length, EVP_sha256(), nullptr) !=
          1 ||
      length != kHashSize) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool SameHash(std::string_view hash, std::string_view other) {
  // Sizes come first because CRYPTO_memcmp reads kHashSize bytes from both; its time does not show
  // where they differ.
  return hash.size() == kHashSize && other.size() == kHashSize &&
         CRYPTO_memcmp(hash.data(), other.data(), kHashSize) == 0;
}

}  // namespace

std::optional<std::string> DecodeClaimHash(std::string_view text) { return Decode32(text); }

// An empty `hash` is refused here, unlike in ClaimTokenCheck.
bool ClaimMatches(std::string_view hash, std::string_view presented) {
  const auto tokenHash = TokenHash(presented);
  return tokenHash && SameHash(hash, *tokenHash);
}

ClaimCheck ClaimTokenCheck(std::optional<std::string_view> presented) {
  // Hashed once here, not for each record the check sees.
  std::string hash = presented ? TokenHash(*presented).value_or("") : "";
  return ClaimCheck(
      [hash](const DropMetadata& metadata) {
        // A drop without a claim hash passes for anyone; otherwise a missing or malformed token,
        // held as "", fails on size.
        return metadata.claimHash.empty() || SameHash(metadata.claimHash, hash);
      },
      hash);
}

}  // namespace korvel::server
