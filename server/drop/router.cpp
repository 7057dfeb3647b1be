#include "server/drop/router.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/hex.hpp"
#include "server/drop/drop_service.hpp"
#include "server/drop/revoke.hpp"
#include "server/drop/web_page.hpp"
#include "server/http/request_target.hpp"

namespace korvel::server {
namespace {

// A Location value must stay one clean header token: escape what is not printable ASCII. A
// backslash is escaped too: browsers read "/\host" as "//host", a redirect to another site.
std::string EscapeLocation(std::string_view location) {
  std::string out;
  for (const char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
      out += '%';
      base::AppendHexByte(out, byte, base::HexCase::kUpper);
    } else {
      out += c;
    }
  }
  return out;
}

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
  const std::string escaped = EscapeLocation(location);
  response.headers.emplace_back("Location", escaped);
  // Browsers get a link to follow; other methods get the bare redirect.
  if (method == "GET" || method == "HEAD") {
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.body = "<a href=\"" + EscapeHtml(escaped) + "\">Moved Permanently</a>.\n\n";
  }
  return response;
}

Response WithTerms(Response response, const ServerTerms& terms) {
  // The limit in force: a negative setting refuses every non-empty body, as 0 does.
  if (terms.maxFileSize) {
    response.headers.emplace_back("Korvel-Max-Size",
                                  std::to_string(std::max<std::int64_t>(0, *terms.maxFileSize)));
  }
  // A retention of zero or less is named as 0: such drops go at the next sweep.
  if (terms.retention) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*terms.retention);
    response.headers.emplace_back("Korvel-Retention",
                                  std::to_string(std::max<std::int64_t>(0, seconds.count())));
  }
  return response;
}

// A drop is never cached on the way, nor read by a browser as anything but bytes. HEAD, which
// the receive page uses to show a drop before taking it, also names the drop's size, which a
// large answer's framing does not declare.
Response WithDownloadHeaders(Response response, const Request& request, const ServerTerms& terms) {
  response.headers.emplace_back("Cache-Control", "no-store");
  if (!FindHeader(response.headers, "X-Content-Type-Options")) {
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  }
  if (request.method != "HEAD") return response;
  if (response.status == 200 && response.headLength) {
    response.headers.emplace_back("Korvel-Size", std::to_string(*response.headLength));
  }
  return WithTerms(std::move(response), terms);
}

// A refused upload tells the client the limit it went over.
Response WithUploadHeaders(Response response, const ServerTerms& terms) {
  return response.status == 413 ? WithTerms(std::move(response), terms) : response;
}

// An upload sink whose answers carry the upload headers, whichever step gives them.
class UploadHeadersSink final : public BodySink {
 public:
  UploadHeadersSink(std::unique_ptr<BodySink> inner, const ServerTerms& terms)
      : inner_(std::move(inner)), terms_(terms) {}

  std::optional<Response> Take(std::span<const char> piece) override {
    return Marked(inner_->Take(piece));
  }
  Response End(BodyOutcome outcome) override { return *Marked(inner_->End(outcome)); }
  std::optional<Response> Early() override { return Marked(inner_->Early()); }

 private:
  std::optional<Response> Marked(std::optional<Response> response) const {
    if (!response) return response;
    return WithUploadHeaders(std::move(*response), terms_);
  }

  std::unique_ptr<BodySink> inner_;
  ServerTerms terms_;
};

}  // namespace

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
  if (split->path == "/download") {
    return {RouteKind::kRedirect, WithQuery("/download/", split->query)};
  }
  if (split->path.starts_with("/download/")) {
    return {RouteKind::kDownload, {}};
  }
  if (split->path.starts_with(kRevokePrefix)) {
    return {RouteKind::kRevoke, {}};
  }
  if (IsPagePath(split->path)) {
    return {RouteKind::kPage, {}};
  }
  return {};
}

std::unique_ptr<BodySink> UploadSinkFor(const Request& request, DropStore& store, const Logger& log,
                                        UploadPolicy* policy, const ServerTerms& terms) {
  if (request.method != "POST" || Resolve(request.target).kind != RouteKind::kUpload) {
    return nullptr;
  }
  return std::make_unique<UploadHeadersSink>(
      std::make_unique<UploadSink>(store, log, policy, request, terms.retention), terms);
}

Response Dispatch(const Request& request, DropStore& store, const Logger& log, UploadPolicy* policy,
                  const ServerTerms& terms) {
  const Route route = Resolve(request.target);
  switch (route.kind) {
    case RouteKind::kUpload:
      return WithUploadHeaders(handleUpload(request, store, log, policy, terms.retention), terms);
    case RouteKind::kDownload:
      return WithDownloadHeaders(StreamDownload(request, store, log, terms.retention), request,
                                 terms);
    case RouteKind::kRevoke:
      return handleRevoke(request, store, log);
    case RouteKind::kRedirect:
      return Redirect(route.location, request.method);
    case RouteKind::kPage:
      return PageResponse(request);
    case RouteKind::kNotFound:
      break;
  }
  return ErrorResponse(404, "404 page not found");
}

}  // namespace korvel::server
