// Links to a drop: "<host>/d/<ID>#<KEY>". The key rides in the fragment, which a browser never
// sends, so opening the link in the page shows the server the ID and nothing more.
//
// Pure functions on strings; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvel::client {

struct Link {
  std::string host;  // scheme, authority and any path before "/d/", no trailing slash
  std::string id;
  std::string key;  // the fragment, its escapes decoded; empty when the link carries none
};

// `host` without the slashes at its end, which would double the one every request path begins
// with.
std::string_view WithoutTrailingSlashes(std::string_view host);

// `host` without its trailing slashes, then "/d/", the ID, "#" and the key text.
std::string FormatLink(std::string_view host, std::string_view id, std::string_view key);

// Reads a link as people paste it: white space around it (a pasted line keeps its line end),
// enclosing "<>" or quotes, and the punctuation of a sentence after it (".", ",", ";", ")") are
// dropped, none of which a key text holds; percent escapes in the key are decoded, as some mail
// and chat programs encode "=". Refused, with a short reason: a scheme other than http or https,
// no host, no "/d/<ID>" at the end of the path, a query. The key is not checked here: Get checks
// it before it asks the server.
std::expected<Link, std::string> ParseLink(std::string_view text);

// True when `text` looks meant as a link rather than a bare key text, which never holds ':'.
bool LooksLikeLink(std::string_view text);

}  // namespace korvel::client
