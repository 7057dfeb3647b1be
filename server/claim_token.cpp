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
  if (!bytes || bytes->size() != kHashSize) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

std::optional<std::string> DecodeClaimHash(std::string_view text) { return Decode32(text); }

bool ClaimMatches(std::string_view hash, std::string_view presented) {
  const auto token = Decode32(presented);
  if (!token || hash.size() != kHashSize) return false;
  std::array<unsigned char, kHashSize> digest{};
  unsigned int length = 0;
  if (EVP_Digest(token->data(), token->size(), digest.data(), &length, EVP_sha256(), nullptr) !=
          1 ||
      length != kHashSize) {
    return false;
  }
  return CRYPTO_memcmp(digest.data(), hash.data(), kHashSize) == 0;
}

}  // namespace korvel::server
