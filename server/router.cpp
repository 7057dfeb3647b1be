/*
 * Decides from a request's target which handler answers it. Dispatch calls Resolve, which splits
 * off the query, sends unclean paths to their clean form by redirect, and matches what remains
 * against the upload and download routes. DecodeTargetPath is a separate step that undoes
 * percent-encoding; Resolve compares paths still encoded.
 */
#include "server/router.hpp"

#include <cctype>
#include <vector>

#include "server/drop_service.hpp"

namespace korvel::server {
namespace {

// The views point into the target that was split, which must outlive them.
struct TargetParts {
  std::string_view path;   // still percent-encoded
  std::string_view query;  // without the "?"
};

// Origin-form "/p?q", or absolute-form "scheme://authority/p?q" as proxies send it.
std::optional<TargetParts> SplitTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) {
      return std::nullopt;
    }
    for (const char c : target.substr(0, colon)) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    const auto rest = target.substr(colon + 3);
    const auto pathStart = rest.find_first_of("/?");
    if (pathStart == std::string_view::npos) {
      return TargetParts{"/", {}};
    }
    target = rest.substr(pathStart);
    if (target.starts_with('?')) {
      return TargetParts{"/", target.substr(1)};
    }
  }
  const auto question = target.find('?');
  if (question == std::string_view::npos) {
    return TargetParts{target, {}};
  }
  return TargetParts{target.substr(0, question), target.substr(question + 1)};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A Location value must stay one clean header token: escape what is not printable ASCII. A
// backslash is escaped too: browsers read "/\host" as "//host", a redirect to another site.
std::string EscapeLocation(std::string_view location) {
  // A space (0x20) becomes "%20" and a line break "%0A", so the value cannot start a new header
  // line. "%" itself is left alone, which keeps a path that is already encoded from being encoded
  // twice.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// Works through the input once and never rereads its output, so the "&" of an entity it wrote is
// not escaped again. Quotes are covered because Redirect puts the text inside an attribute.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string WithQuery(std::string path, std::string_view query) {
  if (!query.empty()) {
    path += '?';
    path += query;
  }
  return path;
}

Response Redirect(std::string_view location, std::string_view method) {
  Response response;
  response.status = 301;
  // Percent-escaping comes first and the body then escapes that same value for HTML, so the header
  // and the link lead to the same place.
  const std::string escaped = EscapeLocation(location);
  response.headers.emplace_back("Location", escaped);
  // Browsers get a link to follow; other methods get the bare redirect.
  if (method == "GET" || method == "HEAD") {
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.body = "<a href=\"" + EscapeHtml(escaped) + "\">Moved Permanently</a>.\n\n";
  }
  return response;
}

}  // namespace

// Drops empty and "." elements and lets ".." remove the element before it, or nothing at the root.
// "/a/./b//../c/" keeps a, adds b, removes b, adds c and gives "/a/c/"; "/a/.." gives "/". A
// closing slash is kept.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const auto element = path.substr(start, end - start);
    if (element == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    start = end + 1;
  }
  std::string cleaned;
  for (const auto element : kept) {
    cleaned += '/';
    cleaned += element;
  }
  if (cleaned.empty()) {
    return "/";
  }
  if (path.ends_with('/')) {
    cleaned += '/';
  }
  return cleaned;
}

// Accepts one closing slash, since nothing is left to check after it: "/" and "/a/" are clean,
// "/a//b" and "/a/.." are not.
bool IsCleanPath(std::string_view path) {
  if (!path.starts_with('/')) {
    return false;
  }
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const auto end = rest.find('/');
    const auto element = rest.substr(0, end);
    if (element.empty() || element == "." || element == "..") {
      return false;
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return true;
}

std::optional<std::string> DecodeTargetPath(std::string_view target) {
  const auto split = SplitTarget(target);
  if (!split) {
    return std::nullopt;
  }
  const std::string_view path = split->path;
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    // Both digits must lie inside the path: "/%4" is refused, "/%41" gives "/A".
    if (i + 2 >= path.size()) {
      return std::nullopt;
    }
    const int high = HexValue(path[i + 1]);
    const int low = HexValue(path[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    decoded += static_cast<char>(high * 16 + low);
    // Skips the two digits, so decoded text is not decoded again: "%2541" gives "%41".
    i += 2;
  }
  return decoded;
}

Route Resolve(std::string_view target) {
  const auto split = SplitTarget(target);
  if (!split) {
    return {};
  }
  if (!IsCleanPath(split->path)) {
    return {RouteKind::kRedirect, WithQuery(CleanPath(split->path), split->query)};
  }
  if (split->path == "/upload") {
    return {RouteKind::kUpload, {}};
  }
  // The route needs its closing slash; "/download?x=1" is redirected to "/download/?x=1".
  if (split->path == "/download") {
    return {RouteKind::kRedirect, WithQuery("/download/", split->query)};
  }
  if (split->path.starts_with("/download/")) {
    return {RouteKind::kDownload, {}};
  }
  return {};
}

// The method plays no part in choosing a route, so a PUT to "/upload" reaches handleUpload too.
Response Dispatch(const Request& request, const Config& config, const Logger& log) {
  const Route route = Resolve(request.target);
  switch (route.kind) {
    case RouteKind::kUpload:
      return handleUpload(request, config, log);
    case RouteKind::kDownload:
      return handleDownload(request, config, log);
    case RouteKind::kRedirect:
      return Redirect(route.location, request.method);
    case RouteKind::kNotFound:
      break;
  }
  return ErrorResponse(404, "404 page not found");
}

}  // namespace korvel::server
