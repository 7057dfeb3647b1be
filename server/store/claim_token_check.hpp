// The claim-token check a download hands the store: a drop kept without a claim hash may be
// taken by anyone, one kept with a hash only by a request presenting the token behind it. The
// check carries the hash of the token presented, so that a store can make the same decision
// inside its claim (see ClaimCheck). The hashing and the constant-time comparison are crypto's.
//
// Pure; the check made is thread-safe. A text that is not a token matches no hash.
#pragma once

#include <optional>
#include <string_view>

#include "server/store/storage.hpp"

namespace korvel::server {

// `presented` is the token's text as sent (44 characters of URL-safe base64), none when no
// token came.
ClaimCheck ClaimTokenCheck(std::optional<std::string_view> presented);

}  // namespace korvel::server
