// The browser page's files, built into the binary from server/web: the two pages and, under
// "assets/", their scripts and style sheet. The pages name their scripts with Subresource
// Integrity values computed when the files were embedded.
//
// Constant data; thread-safe.
#pragma once

#include <span>
#include <string_view>

namespace korvel::server {

struct WebAsset {
  std::string_view name;  // "index.html", "receive.html", "assets/send.js", ...
  std::string_view contentType;
  std::string_view body;
};

std::span<const WebAsset> WebAssets();

}  // namespace korvel::server
