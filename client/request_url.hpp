// The client's own reading of a request URL before it goes to the HTTP library, which is more
// lenient: a "%" not followed by two hex digits or a control character anywhere is refused, and
// characters a request target may not carry (a space, non-ASCII bytes, ...) are percent-encoded.
// Also the proxy choice for one request. Plain functions; thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::client {

struct RequestURL {
  std::string scheme;  // lower case; empty when the text names none
  std::string host;    // without brackets or port; empty when there is no authority
  std::string port;    // as written after the host; empty when none is
  std::string wire;    // what the HTTP library is given: escapes added, fragment dropped
};

// Fails with the cause of the parse failure, e.g. `invalid URL escape "%zz"`.
std::expected<RequestURL, std::string> ParseRequestURL(std::string_view url);

// Whether both lead to the same origin: the same scheme, host and port, a port left out being
// the scheme's own (80 for http, 443 for https). Names are compared as written, ignoring case:
// two spellings of one host (a name and its address) count as two origins.
bool SameOrigin(const RequestURL& a, const RequestURL& b);

// True for "localhost" and for loopback addresses (127.0.0.0/8, ::1, IPv4-mapped 127.x).
bool IsLoopbackHost(std::string_view host);

// Reads one environment variable; "" when it is unset.
using EnvLookup = std::function<std::string(const char* name)>;

struct ProxyChoice {
  std::string proxy;    // empty: connect directly
  std::string noProxy;  // hosts that bypass `proxy`, in the NO_PROXY list syntax
};

// HTTP_PROXY for http, HTTPS_PROXY for https, NO_PROXY for exceptions; the upper-case name wins
// over the lower-case one when both are set. The local machine is always reached directly.
ProxyChoice ChooseProxy(const RequestURL& url, const EnvLookup& env);

}  // namespace korvel::client
