/*
 * Picks at most one hint per failure: a bad URL is checked for a missing scheme first, other
 * transport failures go by their cause, and a refused upload goes by its status and limit.
 */
#include "client/hints.hpp"

#include "client/text_escape.hpp"

namespace korvel::client {

namespace {

bool HasWebScheme(std::string_view host) {
  return StartsWithIgnoringCase(host, "http://") || StartsWithIgnoringCase(host, "https://");
}

}  // namespace

void WriteConnectionHint(std::ostream& err, std::string_view host, const TransportError& error) {
  // A kUrl failure whose host already has a web scheme falls through to the switch on the cause.
  if (error.kind == TransportErrorKind::kUrl && !HasWebScheme(host)) {
    err << "The host needs http:// or https:// in front";
    // Only a bare host and port can be shown put right; another scheme is the user's to change.
    if (host.find("://") == std::string_view::npos) {
      err << ", e.g. -host http://" << EscapeControls(host);
    }
    err << ".\n";
    return;
  }
  switch (error.cause) {
    case TransportCause::kRefused:
      err << "Is a korvel server running at " << EscapeControls(host) << "?\n";
      break;
    case TransportCause::kUntrustedCertificate:
      err << "If the server's certificate comes from a private authority, name its certificate "
             "in SSL_CERT_FILE.\n";
      break;
    case TransportCause::kOther:
      break;
  }
}

void WriteUploadRefusalHint(std::ostream& err, const Response& response) {
  // A negative limit, as after a 413 that names none, writes nothing; a limit of 0 is still shown.
  if (response.status == 413 && response.maxUploadSize >= 0) {
    err << "This server takes uploads up to " << response.maxUploadSize << " bytes.\n";
  }
}

}  // namespace korvel::client
