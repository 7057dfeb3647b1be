// `send -text`: seals a text secret as sealed text (the older format, which every receiver opens
// and `get` prints) whose plaintext is the text itself, and uploads it as Send uploads a file.
//
// Refused before anything is sent, with one line on `out` and status 1: an empty secret, one
// longer than kLongestTextSecret bytes, one that is not UTF-8, and one that receivers would take
// for a file record (a JSON object or null) and save as a file. Otherwise as Send (send.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "client/payload.hpp"
#include "client/tracked_reader.hpp"
#include "client/transport.hpp"
#include "crypto/cipher.hpp"

namespace korvel::client {

// The longest secret whose sealed text fits the longest sealed text `send` makes, which a server
// on its default limit takes.
inline constexpr std::size_t kLongestTextSecret = kMaxSealedTextSize / 4 * 3 - 28;
static_assert(crypto::SealedTextLength(kLongestTextSecret) <= kMaxSealedTextSize &&
              crypto::SealedTextLength(kLongestTextSecret + 1) > kMaxSealedTextSize);

// `serverURL` without trailing slashes.
int SendText(const std::string& serverURL, std::string_view text,
             std::optional<std::chrono::seconds> expire, std::ostream& out, std::ostream& err,
             Transport& transport, ProgressStyle style);

}  // namespace korvel::client
