// The headers an upload carries beside its body: the claim token's hash for a chunked drop (so
// that only a holder of the key can burn it), the revoke token's hash for every drop (so that the
// sender can take it back), and the expiry the sender chose, in seconds.
//
// Fails, with the cipher library's message, only when a token cannot be derived. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "client/transport.hpp"

namespace korvel::client {

std::expected<Headers, std::string> UploadHeaders(std::span<const std::uint8_t> key, bool chunked,
                                                  std::optional<std::chrono::seconds> expire);

}  // namespace korvel::client
