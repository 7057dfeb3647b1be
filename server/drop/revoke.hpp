// POST "/revoke/<ID>": the sender takes back a drop nobody has fetched by presenting, in
// Korvel-Revoke, the token whose hash the upload named in Korvel-Revoke-Hash.
//
// Answers 204 (no body) once the drop is gone; 404 when no such drop waits (or the path names
// none); 403 when the token is missing, not a token, or not the drop's, or the drop was stored
// without a revoke hash, and the drop stays; 405 naming POST in "Allow" for other methods; 503
// (logged) when the store cannot be reached, 500 for other store failures. Blocks on the store:
// run it in a blocking region. Thread-safe; a revoke racing a download of one drop is settled by
// the store, so exactly one of them wins.
#pragma once

#include <string_view>

#include "server/core/log.hpp"
#include "server/http/http_types.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

inline constexpr std::string_view kRevokePrefix = "/revoke/";

Response handleRevoke(const Request& request, DropStore& store, const Logger& log);

}  // namespace korvel::server
