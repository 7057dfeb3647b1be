#include "client/upload_report.hpp"

#include <string_view>

#include "client/hints.hpp"
#include "client/link.hpp"
#include "client/local_time.hpp"
#include "client/text_escape.hpp"
#include "crypto/cipher.hpp"

namespace korvel::client {

namespace {

// The 36-character lower-case UUID form: 8-4-4-4-12 hex digits. Nothing else is shown as an ID:
// the answer goes to the terminal and into a command the user may paste.
bool IsDropId(std::string_view id) {
  if (id.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int ReportUpload(const std::expected<Response, TransportError>& response,
                 const std::string& serverURL, std::span<const std::uint8_t> key, std::ostream& out,
                 std::ostream& err) {
  if (!response) {
    out << "\nConnection error: " << response.error().message << "\n";
    out.flush();
    WriteConnectionHint(err, serverURL, response.error());
    return 1;
  }
  if (response->status != 200) {
    out << "\nServer Error: " << EscapeControls(response->statusText) << "\n";
    out.flush();
    WriteUploadRefusalHint(err, *response);
    return 1;
  }
  const std::string& id = response->body;
  if (!IsDropId(id)) {
    out << "\nError: The server did not answer with a drop ID.\n";
    return 1;
  }

  const std::string keyText = crypto::EncodeKeyText(key);
  out << "\n[SECURE DROP CREATED]\n"
      << "ID:  " << id << "\n"
      << "KEY: " << keyText << "\n"
      << "\nTo retrieve:\n"
      << "korvel get -id " << id << " -key " << keyText << "\n"
      << "\nLink: " << EscapeControls(FormatLink(serverURL, id, keyText)) << "\n";
  // An older server names no expiry of its own.
  if (response->expires) {
    out << "Kept until: " << LocalTimeText(*response->expires) << "\n";
  }
  out.flush();
  err << "The receiver opens the link in a browser, or runs \"korvel get\" and pastes it.\n";
  return 0;
}

}  // namespace korvel::client
