// Hints shown on standard error below a failure's own line, for the mistakes met most often on a
// first try: no server where the host points, a host without its scheme, a server certificate
// from a private authority, a file over the server's limit. They never change the failure's own
// text or the exit status, and say nothing when there is nothing useful to add.
//
// Plain functions writing to the given stream; thread-safe as far as the stream is.
#pragma once

#include <ostream>
#include <string_view>

#include "client/transport.hpp"

namespace korvel::client {

// Below "Connection error: ..." for a request to the server at `host`, as the user gave it.
void WriteConnectionHint(std::ostream& err, std::string_view host, const TransportError& error);

// Below "Server Error: ..." for the answer to an upload.
void WriteUploadRefusalHint(std::ostream& err, const Response& response);

}  // namespace korvel::client
