// Routing of the drop service: the exact path "/upload", everything below "/download/" and
// "/revoke/", a redirect for "/download" and for unclean paths, the browser page's paths, 404 for
// the rest. Routes are matched on the target as sent, before percent-escapes are decoded, so an
// encoded "/" or "." never changes which route is taken.
//
// Pure apart from the handlers that Dispatch calls; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/log.hpp"
#include "server/drop/upload_policy.hpp"
#include "server/http/http_types.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

// What answers tell clients of this server's terms, on 413s and on every HEAD of a download, so
// that a page can say them before anything is sent: the upload limit in "Korvel-Max-Size" and the
// retention in "Korvel-Retention" (whole seconds), each negative one as 0; unset: the header is
// left out. HEAD of a stored drop also names when it expires ("Korvel-Expires", an HTTP date).
struct ServerTerms {
  std::optional<std::int64_t> maxFileSize{};
  std::optional<std::chrono::nanoseconds> retention{};
};

enum class RouteKind { kUpload, kDownload, kRevoke, kRedirect, kPage, kNotFound };

struct Route {
  RouteKind kind = RouteKind::kNotFound;
  std::string location;  // for Redirect: the path to go to, query kept, still percent-encoded
};

// Decides the route of a request target (origin-form "/p?q" or absolute-form "http://h/p?q").
Route Resolve(std::string_view target);

// Lexical clean-up of a rooted path: repeated slashes collapsed, "." and ".." resolved (never
// above the root), a trailing slash kept when the input had one and the result is not "/".
std::string CleanPath(std::string_view path);

// True when CleanPath would give `path` back unchanged. Allocates nothing: most targets are
// clean, and routing them should cost no more than looking at them.
bool IsCleanPath(std::string_view path);

// Answers one request: routes it and calls handleUpload, handleDownload, handleRevoke or the
// page, or answers the redirect or the 404 itself. Uploads pass `policy` first when there is one.
Response Dispatch(const Request& request, DropStore& store, const Logger& log,
                  UploadPolicy* policy = nullptr, const ServerTerms& terms = {});

// A sink that stores the body of an upload as it arrives; null for every other request, whose
// body nobody wants. The upload is judged by `policy`, if any, as the sink is made.
std::unique_ptr<BodySink> UploadSinkFor(const Request& request, DropStore& store, const Logger& log,
                                        UploadPolicy* policy = nullptr,
                                        const ServerTerms& terms = {});

}  // namespace korvel::server
