/*
 * Asks the server to drop one upload with a POST that has an empty body, and turns the answer into
 * a message and an exit status. The key is decoded and the token derived before the transport is
 * touched, so a malformed key causes no request. Statuses 204, 404 and 403 have their own
 * messages; everything else, a failed connection included, goes to ReportFailedRequest.
 */
#include "client/revoke.hpp"

#include "client/answer_failure.hpp"
#include "client/link.hpp"
#include "crypto/cipher.hpp"
#include "crypto/revoke.hpp"

namespace korvel::client {

namespace {

// A revoke's answer has no body worth reading.
constexpr std::size_t kAnswerLimit = 256;

}  // namespace

int Revoke(const std::string& serverURL, const std::string& id, const std::string& keyText,
           std::ostream& out, std::ostream& err, Transport& transport) {
  const auto key = crypto::DecodeKeyText(keyText);
  if (!key) {
    out << "Error: Invalid key format.\n";
    return 1;
  }
  const auto token = crypto::DeriveRevokeToken(*key);
  if (!token) {
    err << "Internal error: cannot derive the revoke token: " << token.error() << "\n";
    return 2;
  }
  const Headers headers = {{"Korvel-Revoke", token->tokenText}};
  // Zero bytes on the first read end the body at once.
  const BodySource nothing = [](std::span<char>) { return std::size_t{0}; };
  const std::string url = std::string(WithoutTrailingSlashes(serverURL)) + "/revoke/" + id;
  const auto response =
      transport.Post(url, "application/octet-stream", headers, nothing, kAnswerLimit);
  // `response` is tested before its status, since a failed request carries an error instead.
  if (response && response->status == 204) {
    out << "Revoked: the drop is gone.\n";
    return 0;
  }
  if (response && response->status == 404) {
    out << "Not found: fetched, expired or revoked already.\n";
    return 1;
  }
  if (response && response->status == 403) {
    out << "Refused: this key cannot revoke that drop.\n";
    return 1;
  }
  return ReportFailedRequest(response, serverURL, out, err);
}

}  // namespace korvel::client
