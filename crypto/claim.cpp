/*
 * Derives a token from key bytes and checks presented token text against a digest. Both text
 * readers share one decoder that yields exactly 32 bytes or an error, and each puts the name of
 * its own text before that error. Matching runs one way: text is decoded, the 32 raw bytes are
 * hashed, and the digests are compared, so the hash covers the bytes and not the 44 characters.
 */
#include "crypto/claim.hpp"

#include "crypto/base64.hpp"

namespace korvel::crypto {
namespace {

constexpr std::string_view kClaimInfo = "korvel v2 claim token";
constexpr std::size_t kTextSize = Base64EncodedLength(kSha256Size);

// Reads 32 bytes written as padded URL-safe base64 text.
std::expected<Sha256Digest, std::string> DecodeDigestText(std::string_view text) {
  // Checked before decoding, so text of the wrong length is turned away without a decoding pass.
  if (text.size() != kTextSize) {
    return std::unexpected("want " + std::to_string(kTextSize) + " characters, got " +
                           std::to_string(text.size()));
  }
  const auto bytes = Base64Decode(text, Base64Alphabet::kUrlSafe);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  // 44 characters hold 32 or fewer bytes, or fewer when CR or LF stand among them.
  if (bytes->size() != kSha256Size) {
    return std::unexpected("decodes to " + std::to_string(bytes->size()) + " bytes, want 32");
  }
  Sha256Digest digest;
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

}  // namespace

std::expected<ClaimToken, std::string> DeriveClaimToken(std::span<const std::uint8_t> key) {
  return DeriveKeyToken(key, kClaimInfo);
}

std::expected<Sha256Digest, std::string> DecodeClaimHashText(std::string_view text) {
  auto digest = DecodeDigestText(text);
  if (!digest) {
    return std::unexpected("claim hash: " + digest.error());
  }
  return digest;
}

std::expected<Sha256Digest, std::string> ClaimTokenHash(std::string_view tokenText) {
  const auto token = DecodeDigestText(tokenText);
  if (!token) {
    return std::unexpected("claim token: " + token.error());
  }
  return Sha256(*token);
}

bool ClaimTokenMatches(std::string_view tokenText, const Sha256Digest& hash) {
  const auto presented = ClaimTokenHash(tokenText);
  // A failed decode stops here as false, before the empty result could be dereferenced.
  return presented && ConstantTimeEqual(*presented, hash);
}

}  // namespace korvel::crypto
