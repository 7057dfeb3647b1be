/*
 * Maps a request's path to one embedded file and wraps that file in an answer with fixed security
 * headers. IsPagePath claims paths by their shape alone; PageResponse then splits the target,
 * picks the file through AssetFor and FindAsset, and answers 404 when there is none. No state is
 * kept between requests.
 */
#include "server/drop/web_page.hpp"

#include <algorithm>

#include "server/drop/web_assets.hpp"
#include "server/http/request_target.hpp"
#include "server/store/drop_id.hpp"

namespace korvel::server {
namespace {

constexpr std::string_view kReceivePrefix = "/d/";
constexpr std::string_view kAssetPrefix = "/assets/";

// Only what the page itself needs, and only from its own origin; no inline script or style.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void AddPageHeaders(Response& response) {
  response.headers.emplace_back("Content-Security-Policy", kPolicy);
  // The receive page's URL holds the drop ID, which a Referer header would otherwise pass on.
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
}

const WebAsset* FindAsset(std::string_view name) {
  const auto assets = WebAssets();
  const auto it =
      std::ranges::find_if(assets, [name](const WebAsset& asset) { return asset.name == name; });
  return it == assets.end() ? nullptr : &*it;
}

// The embedded file a page path names, or null.
const WebAsset* AssetFor(std::string_view path) {
  if (path == "/") return FindAsset("index.html");
  if (path.starts_with(kReceivePrefix)) {
    // Any well-formed ID gets the same page, whether or not such a drop exists.
    return IsDropId(path.substr(kReceivePrefix.size())) ? FindAsset("receive.html") : nullptr;
  }
  // Whatever is left is taken as an asset path without testing the prefix, so callers must have
  // checked IsPagePath first.
  const auto name = path.substr(1);  // "assets/..."
  // The search starts at index 7, just past "assets/", so a further slash, as in
  // "assets/x/formats.js", gives null.
  return name.find('/', kAssetPrefix.size() - 1) == std::string_view::npos ? FindAsset(name)
                                                                           : nullptr;
}

}  // namespace

bool IsPagePath(std::string_view path) {
  return path == "/" || path.starts_with(kReceivePrefix) || path.starts_with(kAssetPrefix);
}

Response PageResponse(const Request& request) {
  const auto split = SplitTarget(request.target);
  const WebAsset* asset = split ? AssetFor(split->path) : nullptr;
  // Comes before the method check, so a POST to a missing asset is 404, not 405.
  if (asset == nullptr) {
    return ErrorResponse(404, "404 page not found");
  }
  if (request.method != "GET" && request.method != "HEAD") {
    Response refused = ErrorResponse(405, "Method not allowed");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  Response response;
  response.headers.emplace_back("Content-Type", std::string(asset->contentType));
  AddPageHeaders(response);
  response.body = asset->body;
  return response;
}

}  // namespace korvel::server
