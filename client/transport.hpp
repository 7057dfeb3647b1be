// The HTTP seam between the client commands and the network: one POST with a streamed body and
// one GET with a streamed answer, redirects already followed. CurlTransport is the real one;
// tests of Send and Get give a fake.
//
// A request that gets no final answer fails with the whole failure text, e.g.
// `Post "http://host/upload": <cause>`, or `parse "URL": <cause>` for a URL that cannot be
// parsed. Once the final answer's head has arrived, a failure while reading its body is not an
// error: the caller gets what arrived. One request at a time per transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::client {

struct Response {
  int status = 0;
  std::string statusText;  // the status line after the version: "413 Request Entity Too Large"
  std::int64_t contentLength = -1;  // -1 when the answer declares none
  std::string body;                 // the whole body (Post only; Get streams it instead)
};

// Fills the span with the next bytes of a request body; returns how many, 0 at the end.
using BodySource = std::function<std::size_t(std::span<char>)>;

struct DownloadSink {
  // Called once with the final answer's head (its body empty); returns whether to read the body.
  std::function<bool(const Response& head)> onHead;
  // Called for each piece of the body as it arrives.
  std::function<void(std::string_view piece)> onData;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // POSTs the body pulled from `body` with chunked transfer coding.
  virtual std::expected<Response, std::string> Post(const std::string& url,
                                                    const std::string& contentType,
                                                    const BodySource& body) = 0;
  // GETs `url`, handing the final answer's head and body to `sink`.
  virtual std::expected<Response, std::string> Get(const std::string& url,
                                                   const DownloadSink& sink) = 0;
};

}  // namespace korvel::client
