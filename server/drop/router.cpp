#include "server/drop/router.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/hex.hpp"
#include "server/drop/drop_service.hpp"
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

Response WithMaxSize(Response response, MaxFileSize maxFileSize) {
  // The limit in force: a negative setting refuses every non-empty body, as 0 does.
  if (maxFileSize) {
    response.headers.emplace_back("Korvel-Max-Size",
                                  std::to_string(std::max<std::int64_t>(0, *maxFileSize)));
  }
  return response;
}

// A drop is never cached on the way, nor read by a browser as anything but bytes. HEAD, which
// the receive page uses to show a drop before taking it, also names the drop's size, which a
// large answer's framing does not declare.
Response WithDownloadHeaders(Response response, const Request& request, MaxFileSize maxFileSize) {
  response.headers.emplace_back("Cache-Control", "no-store");
  if (!FindHeader(response.headers, "X-Content-Type-Options")) {
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  }
  if (request.method != "HEAD") return response;
  if (response.status == 200 && response.headLength) {
    response.headers.emplace_back("Korvel-Size", std::to_string(*response.headLength));
  }
  return WithMaxSize(std::move(response), maxFileSize);
}

// A refused upload tells the client the limit it went over.
Response WithUploadHeaders(Response response, MaxFileSize maxFileSize) {
  return response.status == 413 ? WithMaxSize(std::move(response), maxFileSize) : response;
}

// An upload sink whose answers carry the upload headers, whichever step gives them.
class UploadHeadersSink final : public BodySink {
 public:
  UploadHeadersSink(std::unique_ptr<BodySink> inner, MaxFileSize maxFileSize)
      : inner_(std::move(inner)), maxFileSize_(maxFileSize) {}

  std::optional<Response> Take(std::span<const char> piece) override {
    return Marked(inner_->Take(piece));
  }
  Response End(BodyOutcome outcome) override { return *Marked(inner_->End(outcome)); }
  std::optional<Response> Early() override { return Marked(inner_->Early()); }

 private:
  std::optional<Response> Marked(std::optional<Response> response) const {
    if (!response) return response;
    return WithUploadHeaders(std::move(*response), maxFileSize_);
  }

  std::unique_ptr<BodySink> inner_;
  MaxFileSize maxFileSize_;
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
  if (IsPagePath(split->path)) {
    return {RouteKind::kPage, {}};
  }
  return {};
}

bool NeedsStore(const Request& request) {
  switch (Resolve(request.target).kind) {
    case RouteKind::kUpload:
      return request.method == "POST" && request.bodyOutcome == BodyOutcome::kOk;
    case RouteKind::kDownload:
      return IsDownloadMethod(request.method) && !RequestedDropId(request).empty();
    case RouteKind::kRedirect:
    case RouteKind::kPage:
    case RouteKind::kNotFound:
      break;
  }
  return false;
}

std::optional<Response> Look(const Request& request, DropStore& store, const Logger& log,
                             MaxFileSize maxFileSize) {
  if (Resolve(request.target).kind != RouteKind::kDownload) return std::nullopt;
  if (request.method != "GET")
    return WithDownloadHeaders(StreamDownload(request, store, log), request, maxFileSize);
  const std::string_view id = RequestedDropId(request);
  if (id.empty()) return std::nullopt;
  const auto metadata = store.Stat(id);
  if (metadata || metadata.error().kind != StorageErrorKind::kNotFound) return std::nullopt;
  return WithDownloadHeaders(DownloadFailedAnswer(metadata.error(), log), request, maxFileSize);
}

std::unique_ptr<BodySink> UploadSinkFor(const Request& request, DropStore& store, const Logger& log,
                                        UploadPolicy* policy, MaxFileSize maxFileSize) {
  if (request.method != "POST" || Resolve(request.target).kind != RouteKind::kUpload) {
    return nullptr;
  }
  return std::make_unique<UploadHeadersSink>(
      std::make_unique<UploadSink>(store, log, policy, request), maxFileSize);
}

Response Dispatch(const Request& request, DropStore& store, const Logger& log, UploadPolicy* policy,
                  MaxFileSize maxFileSize) {
  const Route route = Resolve(request.target);
  switch (route.kind) {
    case RouteKind::kUpload:
      return WithUploadHeaders(handleUpload(request, store, log, policy), maxFileSize);
    case RouteKind::kDownload:
      return WithDownloadHeaders(StreamDownload(request, store, log), request, maxFileSize);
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
