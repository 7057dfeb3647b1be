// The token checks a store applies. The claim-token check a download hands the store: a drop kept
// without a claim hash may be taken by anyone, one kept with a hash only by a request presenting
// the token behind it. The check carries the hash of the token presented, so that a store can make
// the same decision inside its claim (see ClaimCheck). A revoke token is hashed and matched the
// same way, but a drop kept without a revoke hash matches no token. The hashing and the
// constant-time comparison are crypto's.
//
// Pure; the check made is thread-safe. A text that is not a token matches no hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/store/storage.hpp"

namespace korvel::server {

// `presented` is the token's text as sent (44 characters of URL-safe base64), none when no
// token came.
ClaimCheck ClaimTokenCheck(std::optional<std::string_view> presented);

// The hash of a presented token as a store keeps hashes (its 32 bytes); empty when no token
// came or the text is not one.
std::string PresentedTokenHash(std::optional<std::string_view> presented);

// Whether a drop kept with the revoke hash `kept` (empty for none) may be revoked by the token
// whose hash is `presented`; compared in constant time.
bool RevokeHashMatches(std::string_view kept, std::string_view presented);

}  // namespace korvel::server
