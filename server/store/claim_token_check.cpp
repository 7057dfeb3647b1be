/*
 * Hashes the token a request presents and compares hashes for claims and revocations; no token and
 * an unusable one both yield an empty hash.
 */
#include "server/store/claim_token_check.hpp"

#include "base/bytes.hpp"
#include "crypto/claim.hpp"
#include "crypto/digest.hpp"

namespace korvel::server {

std::string PresentedTokenHash(std::optional<std::string_view> presented) {
  if (!presented) return {};
  const auto hash = crypto::ClaimTokenHash(*presented);
  return hash ? std::string(hash->begin(), hash->end()) : std::string();
}

ClaimCheck ClaimTokenCheck(std::optional<std::string_view> presented) {
  // Hashed once here, not for each record the check sees.
  std::string hash = PresentedTokenHash(presented);
  return ClaimCheck(
      [hash](const DropMetadata& metadata) {
        return metadata.claimHash.empty() ||
               crypto::ConstantTimeEqual(base::AsBytes(metadata.claimHash), base::AsBytes(hash));
      },
      hash);
}

bool RevokeHashMatches(std::string_view kept, std::string_view presented) {
  // Both sides are tested for emptiness first: two empty strings are equal, and a drop without a
  // revoke hash would go to a request without a token.
  return !kept.empty() && !presented.empty() &&
         crypto::ConstantTimeEqual(base::AsBytes(kept), base::AsBytes(presented));
}

}  // namespace korvel::server
