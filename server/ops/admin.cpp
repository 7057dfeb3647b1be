/*
 * Turns the admin listener's address text into host and port strings, and builds the answer to a
 * request that reaches it. Both functions check their input step by step and leave at the first
 * failure, one with a message quoting the whole text and the other with an error response, so only
 * the last lines of each handle good input.
 */
#include "server/ops/admin.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "server/http/request_target.hpp"

namespace korvel::server {

std::expected<AdminAddress, std::string> ParseAdminAddress(std::string_view text) {
  const auto invalid = [text](std::string_view why) {
    return std::unexpected("Invalid admin_listen \"" + std::string(text) +
                           "\": " + std::string(why));
  };
  // The last colon ends the host, since an IPv6 host has colons of its own: "[::1]:9100" splits
  // into "[::1]" and "9100".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("expected host:port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[') != host.ends_with(']')) return invalid("unbalanced brackets");
  if (host.starts_with('[')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid("an IPv6 address needs brackets");
  }
  // Names other than localhost would need a lookup, and could stand for several addresses.
  unsigned char address[16];
  // inet_pton needs a terminated string, which a view into the middle of the text is not.
  const std::string hostText(host);
  if (!host.empty() && host != "localhost" &&
      ::inet_pton(AF_INET, hostText.c_str(), address) != 1 &&
      ::inet_pton(AF_INET6, hostText.c_str(), address) != 1) {
    return invalid("the host must be an IP address or localhost");
  }
  // At most five digits, so that stoul below can neither throw nor overflow; "65536" passes here
  // and fails the range test.
  const bool digits =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoul(std::string(port)) > 65535)
    return invalid("the port must be 0 to 65535");
  return AdminAddress{std::string(host), std::string(port)};
}

Response AdminAnswer(const Request& request, const Metrics& metrics) {
  const auto parts = SplitTarget(request.target);
  // The path is judged before the method, so a POST to another path gets 404, not 405.
  if (!parts || parts->path != "/metrics") return ErrorResponse(404, "404 page not found");
  if (request.method != "GET" && request.method != "HEAD") {
    return ErrorResponse(405, "Method not allowed");
  }
  Response response;
  response.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"},
                      {"Cache-Control", "no-store"}};
  response.body = metrics.Render();
  return response;
}

}  // namespace korvel::server
