/*
 * Copies the decoder's hash bytes into a string, and passes its failure on as nullopt.
 */
#include "server/drop/claim_headers.hpp"

#include "crypto/claim.hpp"

namespace korvel::server {

std::optional<std::string> DecodeClaimHash(std::string_view text) {
  const auto hash = crypto::DecodeClaimHashText(text);
  if (!hash) return std::nullopt;
  return std::string(hash->begin(), hash->end());
}

}  // namespace korvel::server
