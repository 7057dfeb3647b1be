// Duration texts such as "24h", "1h30m", "1.5h", "-90m" or "0": an optional sign, then one or
// more decimal numbers each followed by a unit (ns, us, µs, μs, ms, s, m, h). The total must fit
// in a signed 64-bit count of nanoseconds. Pure and thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace korvel::server {

std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view text);

}  // namespace korvel::server
