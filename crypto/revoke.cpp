/*
 * Binds the shared key token derivation to one fixed label.
 */
#include "crypto/revoke.hpp"

namespace korvel::crypto {

std::expected<RevokeToken, std::string> DeriveRevokeToken(std::span<const std::uint8_t> key) {
  return DeriveKeyToken(key, "korvel revoke token");
}

}  // namespace korvel::crypto
