// The browser page: "/" (send), "/d/<ID>" (receive) and their files under "/assets/", answered
// from the files built into the binary. Every answer of the page carries the headers that keep
// it to its own origin: a Content-Security-Policy that allows only its own scripts, styles and
// requests, no framing, no referrer, no sniffing, no caching.
//
// Pure; thread-safe.
#pragma once

#include <string_view>

#include "server/http/http_types.hpp"

namespace korvel::server {

// True for the paths the page answers (as sent, before percent-decoding).
bool IsPagePath(std::string_view path);

// The answer to a request for a page path: the file for GET and HEAD, 405 for other methods,
// 404 for a receive page of something that is no drop ID or an asset that does not exist.
Response PageResponse(const Request& request);

}  // namespace korvel::server
