// The headers that carry a drop's claim and its revoke: an upload may name the SHA-256 of a token
// in Korvel-Claim-Hash, and a download of that drop must present the token itself in
// Korvel-Claim; likewise Korvel-Revoke-Hash on the upload and Korvel-Revoke on POST /revoke/<ID>.
// All travel as 44 characters of padded URL-safe base64; the check of a presented token is the
// store's (server/store/claim_token_check.hpp). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::server {

inline constexpr std::string_view kClaimHashHeader = "Korvel-Claim-Hash";
inline constexpr std::string_view kClaimHeader = "Korvel-Claim";
inline constexpr std::string_view kRevokeHashHeader = "Korvel-Revoke-Hash";
inline constexpr std::string_view kRevokeHeader = "Korvel-Revoke";

// The 32 hash bytes of a claim-hash or revoke-hash header value, or nothing when it is not exactly
// 44 characters of URL-safe base64 for 32 bytes.
std::optional<std::string> DecodeClaimHash(std::string_view text);

}  // namespace korvel::server
