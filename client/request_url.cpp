/*
 * Splits a URL by hand into scheme, host, port and the text to send, and decides from those parts
 * whether two URLs share an origin and which proxy applies. ParseRequestURL cuts off the fragment
 * and then the query before it looks at escapes, because each part has its own rule. It
 * lower-cases scheme and host, and SameOrigin and ChooseProxy rely on that when they compare plain
 * strings. No state is kept between calls.
 */
#include "client/request_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "base/hex.hpp"
#include "client/text_escape.hpp"

namespace korvel::client {

namespace {

// ASCII letters only and independent of the locale; other bytes pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = Lower(c);
  }
  return out;
}

// The first bad "%" escape in `s`, as the cause text; empty when all are good.
std::string BadEscape(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    // The length test comes first so that neither digit is read past the end. In "ab%4" the sign
    // is at 2 and 2 + 2 >= 4, so the escape is bad, and substr clips the quoted part to "%4".
    if (i + 2 >= s.size() || base::HexValue(s[i + 1]) < 0 || base::HexValue(s[i + 2]) < 0) {
      return "invalid URL escape " + Quote(s.substr(i, 3));
    }
  }
  return {};
}

// Percent-encodes what a request target may not carry raw; existing escapes are kept.
void AppendEncoded(std::string& out, std::string_view s) {
  // "%" is left out on purpose, which keeps "a%2Fb" as it is while "a b" becomes "a%20b". Control
  // characters are missing because ParseRequestURL has refused them by then.
  constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
  for (const char ch : s) {
    // Where plain char is signed, a byte such as 0xc3 would be negative and slip under the 0x80
    // test.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || kUnsafe.find(ch) != std::string_view::npos) {
      out += '%';
      base::AppendHexByte(out, c, base::HexCase::kUpper);
    } else {
      out += ch;
    }
  }
}

// The scheme before the first ":", if the text up to there has a scheme's form.
std::string_view SchemeOf(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return {};
  }
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(s[0])) {
    return {};
  }
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = s[i];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return {};
    }
  }
  return s.substr(0, colon);
}

}  // namespace

std::expected<RequestURL, std::string> ParseRequestURL(std::string_view url) {
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected("invalid control character in URL");
    }
  }

  // The fragment never leaves this machine; the query is passed on as written.
  std::string_view rest = url;
  std::string_view fragment;
  // The fragment goes first, so a "?" inside it starts no query: "x#a?b" has the fragment "a?b"
  // and nothing else.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  // Keeps "x?" apart from "x": the query is empty in both, but the "?" has to be written back.
  bool hasQuery = false;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
    hasQuery = true;
  }
  // `rest` still holds scheme, authority and path here, so a bad escape in the host fails too. The
  // query is not checked, and the fragment is, although it is dropped.
  if (std::string bad = BadEscape(rest); !bad.empty()) {
    return std::unexpected(bad);
  }
  if (std::string bad = BadEscape(fragment); !bad.empty()) {
    return std::unexpected(bad);
  }

  RequestURL result;
  const std::string_view scheme = SchemeOf(rest);
  result.scheme = Lowered(scheme);
  std::string_view path = rest;
  if (!scheme.empty()) {
    path.remove_prefix(scheme.size() + 1);
    result.wire.append(result.scheme).append(":");
  }
  // Without "//" there is no authority, and host and port stay empty.
  if (path.starts_with("//")) {
    const std::size_t end = path.find('/', 2);
    std::string_view authority = path.substr(2, end == std::string_view::npos ? end : end - 2);
    // The authority is sent as written, with its user part and letter case; the cuts below only
    // serve `host` and `port`.
    result.wire.append("//").append(authority);
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end);

    // The last "@" counts, so one inside a password stays in the user part: "u:p@q@h" gives "h".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled first because an IPv6 address has colons of its own. In "[::1]:80" the
    // bracket closes at 4, so the port starts at 6 and the host is the 3 characters from 1.
    if (host.starts_with('[')) {
      const std::size_t close = host.find(']');
      if (close != std::string_view::npos && host.substr(close + 1).starts_with(':')) {
        port = host.substr(close + 2);
      }
      host = host.substr(1, close == std::string_view::npos ? close : close - 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    result.host = Lowered(host);
    result.port = std::string(port);
  }
  AppendEncoded(result.wire, path);
  if (hasQuery) {
    result.wire += '?';
    AppendEncoded(result.wire, query);
  }
  return result;
}

namespace {

// The port a request goes to: as written without leading zeros, or the scheme's own.
std::string EffectivePort(const RequestURL& url) {
  std::string_view port = url.port;
  // One digit is kept, so "0443" becomes "443" but "00" becomes "0" and is not mistaken for a port
  // left out.
  while (port.size() > 1 && port.front() == '0') {
    port.remove_prefix(1);
  }
  if (!port.empty()) {
    return std::string(port);
  }
  if (url.scheme == "http") {
    return "80";
  }
  return url.scheme == "https" ? "443" : "";
}

}  // namespace

bool SameOrigin(const RequestURL& a, const RequestURL& b) {
  return a.scheme == b.scheme && a.host == b.host && EffectivePort(a) == EffectivePort(b);
}

bool IsLoopbackHost(std::string_view host) {
  const std::string name = Lowered(host);
  if (name == "localhost") {
    return true;
  }
  in_addr v4{};
  // inet_pton takes only the full dotted form, so "127.1" is no loopback address here, and no name
  // is looked up.
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
      return true;
    }
    // A mapped address carries the IPv4 one in its last four bytes, so byte 12 is the first octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

ProxyChoice ChooseProxy(const RequestURL& url, const EnvLookup& env) {
  const auto either = [&](const char* upper, const char* lower) {
    // A variable set to nothing looks the same as an unset one, so the lower-case name is asked in
    // both cases.
    std::string value = env(upper);
    return value.empty() ? env(lower) : value;
  };
  ProxyChoice choice;
  if (url.host.empty() || IsLoopbackHost(url.host)) {
    return choice;
  }
  if (url.scheme == "http") {
    choice.proxy = either("HTTP_PROXY", "http_proxy");
  } else if (url.scheme == "https") {
    choice.proxy = either("HTTPS_PROXY", "https_proxy");
  }
  // Exceptions are read only once a proxy is chosen; without one `noProxy` stays empty.
  if (!choice.proxy.empty()) {
    choice.noProxy = either("NO_PROXY", "no_proxy");
  }
  return choice;
}

}  // namespace korvel::client
