// The claim token that guards a drop: an upload may name the SHA-256 of a token, and a download
// of that drop must present the token itself. Both travel as 44 characters of padded URL-safe
// base64. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::server {

inline constexpr std::string_view kClaimHashHeader = "Korvel-Claim-Hash";
inline constexpr std::string_view kClaimHeader = "Korvel-Claim";

// The 32 hash bytes of a claim-hash header value, or nothing when it is not exactly 44
// characters of URL-safe base64 for 32 bytes.
std::optional<std::string> DecodeClaimHash(std::string_view text);

}  // namespace korvel::server
