// What `send` prints once its upload has been answered: the new drop (its ID and key, the command
// and the link that fetch it, and until when the server keeps it, when the server says) or why
// there is none.
//
// Messages go to `out`; the hints below a failure and the line after the link that says how the
// receiver takes it go to `err`. Returns the exit status: 0 after printing the drop, 1 for a
// failure. Thread-safe as far as the streams are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>

#include "client/transport.hpp"

namespace korvel::client {

// The most of an upload's answer worth reading: a drop ID is 36 characters.
inline constexpr std::size_t kUploadAnswerLimit = 256;

// `serverURL` without trailing slashes; `key` the drop's key.
int ReportUpload(const std::expected<Response, TransportError>& response,
                 const std::string& serverURL, std::span<const std::uint8_t> key, std::ostream& out,
                 std::ostream& err);

}  // namespace korvel::client
