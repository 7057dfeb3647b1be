#include "client/link.hpp"

#include <algorithm>
#include <cctype>

namespace korvel::client {
namespace {

constexpr std::string_view kDropPath = "/d/";

std::string_view Trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::string FormatLink(std::string_view host, std::string_view id, std::string_view key) {
  while (host.ends_with('/')) host.remove_suffix(1);
  std::string link(host);
  link += kDropPath;
  link += id;
  link += '#';
  link += key;
  return link;
}

bool LooksLikeLink(std::string_view text) { return text.find(':') != std::string_view::npos; }

std::expected<Link, std::string> ParseLink(std::string_view text) {
  text = Trimmed(text);
  std::size_t schemeEnd = 0;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(text, scheme)) schemeEnd = scheme.size();
  }
  if (schemeEnd == 0) {
    return std::unexpected("not an http or https link");
  }
  Link link;
  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    link.key = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (rest.find('?') != std::string_view::npos) {
    return std::unexpected("a link to a drop has no query");
  }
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
