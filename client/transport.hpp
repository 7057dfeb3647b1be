// The HTTP seam between the client commands and the network: one POST with a streamed body, one
// GET with a streamed answer and one HEAD, redirects already followed. CurlTransport is the real
// one; tests of Send and Get give a fake.
//
// A request that gets no final answer fails with a kind and the whole failure text, e.g.
// `Post "http://host/upload": <cause>`, or `parse "URL": <cause>` for a URL that cannot be
// parsed. Once the final answer's head has arrived, a failure while reading its body is not an
// error: the caller gets what arrived (a download that stalls or crawls is the exception: see
// TransportLimits). An answer's HTTP status is no failure: it is in the Response. One request at
// a time per transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::client {

struct Response {
  int status = 0;
  std::string statusText;  // the status line after the version: "413 Request Entity Too Large"
  std::int64_t contentLength = -1;  // -1 when the answer declares none
  std::string body;                 // the body (Post only; Get streams it instead)
  std::int64_t maxUploadSize = -1;  // the server's Korvel-Max-Size header; -1 when it sends none
  // The drop's own expiry, the server's Korvel-Expires header; none when it sends no HTTP date.
  std::optional<std::chrono::system_clock::time_point> expires;
};

enum class TransportErrorKind {
  kUrl,         // the URL cannot be parsed or names no HTTP server
  kConnection,  // no connection, the connection broken, or no answer (a stall or crawl included)
  kTls,         // the TLS handshake failed or timed out; an untrusted certificate
  kRedirects,   // too many redirects, or one that cannot or must not be followed
  kSetup,       // the HTTP library refused to set up the request
};

// Within a kind, the failures a user can most often put right themselves, for a hint.
enum class TransportCause {
  kOther,
  kRefused,               // nothing listens at the address
  kUntrustedCertificate,  // the server's certificate is not trusted or names another host
};

struct TransportError {
  TransportErrorKind kind;
  std::string message;  // the whole text shown after "Connection error: "
  TransportCause cause = TransportCause::kOther;
};

// Fills the span with the next bytes of a request body; returns how many, 0 at the end, or
// kAbortBody to give the request up (it then fails as a connection error).
using BodySource = std::function<std::size_t(std::span<char>)>;
inline constexpr std::size_t kAbortBody = static_cast<std::size_t>(-1);

// Request headers added to the ones the transport sets, e.g. {"Korvel-Claim", "..."}.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct DownloadSink {
  // Called once with the final answer's head (its body empty); returns whether to read the body.
  std::function<bool(const Response& head)> onHead;
  // Called for each piece of the body as it arrives; returns whether to read on. Stopping ends
  // the transfer, and the request returns the head as if the body had ended there.
  std::function<bool(std::string_view piece)> onData;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // POSTs the body pulled from `body` with chunked transfer coding. Reads no more than
  // `answerLimit` bytes of the answer's body: a longer one is cut there and the rest not read.
  virtual std::expected<Response, TransportError> Post(const std::string& url,
                                                       const std::string& contentType,
                                                       const Headers& headers,
                                                       const BodySource& body,
                                                       std::size_t answerLimit) = 0;
  // GETs `url`, handing the final answer's head and body to `sink`.
  virtual std::expected<Response, TransportError> Get(const std::string& url,
                                                      const Headers& headers,
                                                      const DownloadSink& sink) = 0;
  // Asks for `url`'s head alone.
  virtual std::expected<Response, TransportError> Head(const std::string& url,
                                                       const Headers& headers) = 0;
};

}  // namespace korvel::client
