// The report of a request to the server that got no usable answer: "Connection error: ..." with
// the hint below it, or "Server Error: <status>" for an answer the command does not expect.
// Messages to `out`, hints to `err`; returns exit status 1. Thread-safe as far as the streams are.
#pragma once

#include <expected>
#include <ostream>
#include <string_view>

#include "client/transport.hpp"

namespace korvel::client {

// `serverURL` as the user gave it, for the hint.
int ReportFailedRequest(const std::expected<Response, TransportError>& response,
                        std::string_view serverURL, std::ostream& out, std::ostream& err);

}  // namespace korvel::client
