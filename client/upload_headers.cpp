/*
 * Derives each token from the key and lists only its hash text, stopping at the first derivation
 * that fails, so a caller gets either the complete list or an error.
 */
#include "client/upload_headers.hpp"

#include "crypto/claim.hpp"
#include "crypto/revoke.hpp"

namespace korvel::client {

std::expected<Headers, std::string> UploadHeaders(std::span<const std::uint8_t> key, bool chunked,
                                                  std::optional<std::chrono::seconds> expire) {
  Headers headers;
  if (chunked) {
    auto claim = crypto::DeriveClaimToken(key);
    if (!claim) {
      return std::unexpected("cannot derive the claim token: " + claim.error());
    }
    headers.emplace_back("Korvel-Claim-Hash", claim->hashText);
  }
  auto revoke = crypto::DeriveRevokeToken(key);
  if (!revoke) {
    return std::unexpected("cannot derive the revoke token: " + revoke.error());
  }
  headers.emplace_back("Korvel-Revoke-Hash", revoke->hashText);
  // Tests presence, not value: one hour goes out as "3600", and zero seconds still goes out, as
  // "0".
  if (expire) {
    headers.emplace_back("Korvel-Expire", std::to_string(expire->count()));
  }
  return headers;
}

}  // namespace korvel::client
