/*
 * Builds drop links and takes them apart again. ParseLink strips what surrounds the pasted text,
 * checks the scheme, cuts off the fragment as the key, refuses a query, and splits the rest at its
 * last "/d/" into host and ID. The helpers that trim return views into the caller's text, while
 * the Link handed back owns its strings.
 */
#include "client/link.hpp"

#include <algorithm>
#include <cctype>

#include "base/hex.hpp"

namespace korvel::client {
namespace {

constexpr std::string_view kDropPath = "/d/";

std::string_view Trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// What surrounds a link pasted from a message or a sentence; never part of one we make.
std::string_view Unwrapped(std::string_view text) {
  constexpr std::string_view kOpening = "<\"'";
  constexpr std::string_view kClosing = ">\"'.,;)";
  // Each pass trims and then takes at most one character from either end, until a pass changes
  // nothing. For "<link>)." the first pass drops "<" and ".", the second ")" and the third ">".
  for (std::string_view before; before != text;) {
    before = text;
    text = Trimmed(text);
    if (!text.empty() && kOpening.find(text.front()) != std::string_view::npos) {
      text.remove_prefix(1);
    }
    if (!text.empty() && kClosing.find(text.back()) != std::string_view::npos) {
      text.remove_suffix(1);
    }
  }
  return text;
}

// "%3D" and the like decoded; a "%" without two hex digits after it is kept as it is, for the key
// check to refuse.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%3D" at the very end becomes 3 * 16 + 13 = 61, which
    // is "=", while a final "%3" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && base::HexValue(text[i + 1]) >= 0 &&
        base::HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(base::HexValue(text[i + 1]) * 16 + base::HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::string_view WithoutTrailingSlashes(std::string_view host) {
  while (host.ends_with('/')) host.remove_suffix(1);
  return host;
}

std::string FormatLink(std::string_view host, std::string_view id, std::string_view key) {
  std::string link(WithoutTrailingSlashes(host));
  link += kDropPath;
  link += id;
  link += '#';
  link += key;
  return link;
}

bool LooksLikeLink(std::string_view text) { return text.find(':') != std::string_view::npos; }

std::expected<Link, std::string> ParseLink(std::string_view text) {
  text = Unwrapped(text);
  std::size_t schemeEnd = 0;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(text, scheme)) schemeEnd = scheme.size();
  }
  if (schemeEnd == 0) {
    return std::unexpected("not an http or https link");
  }
  Link link;
  std::string_view rest = text;
  // The fragment is cut off first so that a "?" or "/d/" inside it cannot affect the checks on the
  // path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    link.key = PercentDecoded(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest.find('?') != std::string_view::npos) {
    return std::unexpected("a link to a drop has no query");
  }
  // The last "/d/" counts because the host's own path may hold one: a path of "/d/d/x" leaves "/d"
  // with the host and "x" as the ID.
  const auto drop = rest.rfind(kDropPath);
  const auto authorityEnd = rest.find('/', schemeEnd);
  if (drop == std::string_view::npos || drop < schemeEnd || authorityEnd == schemeEnd) {
    return std::unexpected("no host and \"/d/<ID>\" in the link");
  }
  link.id = rest.substr(drop + kDropPath.size());
  if (link.id.empty() || link.id.find('/') != std::string::npos) {
    return std::unexpected("no drop ID after \"/d/\" in the link");
  }
  link.host = rest.substr(0, drop);
  return link;
}

}  // namespace korvel::client
