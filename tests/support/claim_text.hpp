// Claim tokens and hashes as their headers carry them, built from raw bytes: tests make up
// tokens of any length and content, right or wrong, and hash them as a sender would.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/base64.hpp"
#include "crypto/digest.hpp"

namespace korvel::testing {

// `bytes` in URL-safe base64, the form of a token or a hash in a header.
inline std::string ClaimText(std::string_view bytes) {
  return crypto::Base64Encode(base::AsBytes(bytes), crypto::Base64Alphabet::kUrlSafe);
}

// The SHA-256 digest of `bytes`, as raw bytes.
inline std::string Sha256Of(std::string_view bytes) {
  const crypto::Sha256Digest digest = crypto::Sha256(base::AsBytes(bytes)).value();
  return std::string(digest.begin(), digest.end());
}

}  // namespace korvel::testing
