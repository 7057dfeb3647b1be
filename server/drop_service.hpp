// The drop protocol over the storage directory: uploads are stored unread under a fresh drop ID,
// a download hands the stored bytes out once and deletes them.
//
// Failures become error responses (405, 413, 404, 500), with the log lines of the protocol;
// nothing throws for a request's sake. A failing secure random source ends the process (see
// crypto/random.hpp). Thread-safe: concurrent downloads of one drop are settled by the file
// system, so exactly one of them is served.
#pragma once

#include <string>
#include <string_view>

#include "server/config.hpp"
#include "server/drop_id.hpp"
#include "server/http_types.hpp"
#include "server/log.hpp"

namespace korvel::server {

// POST "/upload": stores request.body under a new drop ID and answers it.
Response handleUpload(const Request& request, const Config& config, const Logger& log);

// Any method on "/download/ID": answers the stored bytes and deletes the file; HEAD answers
// the same status and body size without deleting anything.
Response handleDownload(const Request& request, const Config& config, const Logger& log);

}  // namespace korvel::server
