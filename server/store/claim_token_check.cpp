#include "server/store/claim_token_check.hpp"

#include <string>

#include "base/bytes.hpp"
#include "crypto/claim.hpp"
#include "crypto/digest.hpp"

namespace korvel::server {
namespace {

// The hash as a store keeps it (its 32 bytes), empty when there is no token to hash.
std::string PresentedHash(std::optional<std::string_view> presented) {
  if (!presented) return {};
  const auto hash = crypto::ClaimTokenHash(*presented);
  return hash ? std::string(hash->begin(), hash->end()) : std::string();
}

}  // namespace

ClaimCheck ClaimTokenCheck(std::optional<std::string_view> presented) {
  // Hashed once here, not for each record the check sees.
  std::string hash = PresentedHash(presented);
  return ClaimCheck(
      [hash](const DropMetadata& metadata) {
        return metadata.claimHash.empty() ||
               crypto::ConstantTimeEqual(base::AsBytes(metadata.claimHash), base::AsBytes(hash));
      },
      hash);
}

}  // namespace korvel::server
