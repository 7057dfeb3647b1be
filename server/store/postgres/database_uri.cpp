#include "server/store/postgres/database_uri.hpp"

#include <cctype>

namespace korvel::server {
namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The query of a URI without its password parameters ("?a=1&password=x&b=2" -> "?a=1&b=2").
std::string QueryWithoutPassword(std::string_view query) {
  std::string kept;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view param = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (param.starts_with("password=") || param == "password") continue;
    kept += kept.empty() ? "?" : "&";
    kept += param;
  }
  return kept;
}

std::string UriWithoutPassword(std::string_view uri, std::size_t authorityAt) {
  std::string_view rest = uri.substr(authorityAt);
  const auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  std::string out(uri.substr(0, authorityAt));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    out += user.substr(0, user.find(':'));
    authority.remove_prefix(at);
  }
  out += authority;
  const auto queryAt = rest.find('?');
  out += rest.substr(0, queryAt);
  if (queryAt != std::string_view::npos) out += QueryWithoutPassword(rest.substr(queryAt + 1));
  return out;
}

// key=value text: values may be quoted with single quotes and hold backslash escapes.
std::string KeywordsWithoutPassword(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != '=' && !IsSpace(text[i])) ++i;
    const std::string_view key = text.substr(start, i - start);
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size() && text[i] == '=') ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size() && text[i] == '\'') {
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else {
      while (i < text.size() && !IsSpace(text[i])) ++i;
    }
    if (key.empty() || key == "password") continue;
    if (!out.empty()) out += ' ';
    out += text.substr(start, std::min(i, text.size()) - start);
  }
  return out;
}

}  // namespace

std::string WithoutPassword(std::string_view uri) {
  for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (uri.starts_with(scheme)) return UriWithoutPassword(uri, scheme.size());
  }
  return KeywordsWithoutPassword(uri);
}

}  // namespace korvel::server
