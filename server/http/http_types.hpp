// The small request and response records that the router and the drop handlers work on, so that
// they never see a socket. The listener fills a Request from the wire and frames the Response.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How reading the request body ended.
enum class BodyOutcome {
  kOk,        // the whole body is in Request::body
  kTooLarge,  // the body exceeded the limit (declared or counted); the rest is unread
  kBroken,    // the client went away or the transfer coding was malformed
};

struct Request {
  std::string method;     // as sent, e.g. "POST"
  std::string target;     // the request target as sent, percent-escapes and query included
  std::string path;       // the target's path with percent-escapes decoded
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  BodyOutcome bodyOutcome = BodyOutcome::kOk;
  std::string peer;  // the connection's peer address, IPv4 in dotted form; empty when unknown
};

// The rest of an answer's body, read in pieces while the answer goes out, for bodies too large
// to hold. Read may block (it runs in a blocking region); one thread at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Bytes still to come.
  virtual std::uint64_t Left() const = 0;
  // Fills the front of `into` (not empty) with the next bytes: how many, 0 at the end; nothing
  // when the bytes cannot be had, and then the answer is cut short.
  virtual std::optional<std::size_t> Read(std::span<char> into) = 0;

  // An open file holding the bytes still to come at [offset, offset + Left()), for a sender
  // that can move them in the kernel (sendfile(2)) instead of through Read; fd -1 when there
  // is none. A sender uses one of the two, never both.
  struct File {
    int fd = -1;
    std::uint64_t offset = 0;
  };
  virtual File OpenFile() const { return {}; }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // For HEAD: the length a GET's body would have, framed as if the body were there. Set when the
  // body itself was not fetched (a store answers a size without handing the bytes out).
  std::optional<std::uint64_t> headLength;
  // What follows `body` of the body, when not all of it is held; framed with it as one body.
  std::shared_ptr<BodySource> rest;
  bool closeAfter = false;  // close the connection after this answer ("Connection: close")
};

// Where a request's body goes as it arrives, instead of into Request::body, when a handler
// wants it streamed. Both calls may block (they run in a blocking region) and are made by one
// thread at a time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next piece of the body; an answer when the sink gives up, and then the rest of
  // the body is not wanted.
  virtual std::optional<Response> Take(std::span<const char> piece) = 0;
  // The body ended as `outcome` says: the answer to the request.
  virtual Response End(BodyOutcome outcome) = 0;
  // An answer before any of the body is read, decided from the header alone (on the network
  // thread, so without storage); then the body is not wanted.
  virtual std::optional<Response> Early() { return std::nullopt; }
};

// A refusal with a plain-text body: the message and a newline.
inline Response ErrorResponse(int status, std::string_view message) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body = std::string(message) + "\n";
  return response;
}

// What answers a request; called concurrently from the listener's threads.
using RequestHandler = std::function<Response(const Request&)>;
// A sink for the body of a request, or null. A request with a sink has its body streamed to it
// piece by piece, and the sink's answer is the request's; with a SinkFor set, the bodies of
// all other requests are read and thrown away, and without, they are collected into
// Request::body for the handler.
using SinkFor = std::function<std::unique_ptr<BodySink>(const Request&)>;

// Header names compare without regard to case.
inline bool SameHeaderName(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The value of the first header named `name`, or nothing.
inline std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (SameHeaderName(field, name)) return value;
  }
  return std::nullopt;
}

}  // namespace korvel::server
