/*
 * Writes one line about the failure, followed by a hint when no response came at all.
 */
#include "client/answer_failure.hpp"

#include "client/hints.hpp"
#include "client/link.hpp"
#include "client/text_escape.hpp"

namespace korvel::client {

int ReportFailedRequest(const std::expected<Response, TransportError>& response,
                        std::string_view serverURL, std::ostream& out, std::ostream& err) {
  if (!response) {
    out << "Connection error: " << response.error().message << "\n";
    // Flushed before the hint, so the message comes first when both streams show on one terminal.
    out.flush();
    WriteConnectionHint(err, WithoutTrailingSlashes(serverURL), response.error());
  } else {
    // The status text comes from the server, so its control characters are escaped before
    // printing.
    out << "Server Error: " << EscapeControls(response->statusText) << "\n";
  }
  return 1;
}

}  // namespace korvel::client
