// The headers of a drop's own expiry: an upload may ask in Korvel-Expire (whole seconds, 1 to
// 10^10) that its drop be kept at most that long, and the upload's answer and HEAD of the drop
// name when it goes in Korvel-Expires (an HTTP date): the earlier of its own expiry and its time
// plus the retention. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/store/storage.hpp"

namespace korvel::server {

inline constexpr std::string_view kExpireHeader = "Korvel-Expire";
inline constexpr std::string_view kExpiresHeader = "Korvel-Expires";

// The seconds a Korvel-Expire value asks for; none unless it is a plain decimal integer from 1
// to 10^10 (no sign, no spaces).
std::optional<std::chrono::seconds> ParseExpire(std::string_view text);

// The lifetime a drop is stored with when `asked` is what its upload asked for: none when the
// retention (if known) comes first anyway; a century at most.
std::optional<std::chrono::nanoseconds> LifetimeWithin(
    std::chrono::seconds asked, std::optional<std::chrono::nanoseconds> retention);

// The Korvel-Expires value for a drop: none when it has no own expiry and the retention is not
// known.
std::optional<std::string> ExpiresValue(const DropMetadata& metadata,
                                        std::optional<std::chrono::nanoseconds> retention);

// `at` as HTTP writes a date ("Sun, 01 Mar 2026 13:30:00 GMT"), held between 1970 and the end
// of 9999, whose four-digit years the form has room for.
std::string HttpDate(std::chrono::sys_seconds at);

}  // namespace korvel::server
