// A scripted Transport for the tests of Send and Get: it records what it was asked and gives a
// fixed answer, reading an upload and handing out a download in pieces of chosen sizes, and
// keeping the limits the real one keeps (an upload's answer cut at the limit, a download stopped
// when the sink says so).
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "client/transport.hpp"

namespace korvel::client::testing {

inline Response Answered(int status, std::string statusText, std::string body = {},
                         std::int64_t contentLength = -1) {
  Response r;
  r.status = status;
  r.statusText = std::move(statusText);
  r.contentLength = contentLength;
  r.body = std::move(body);
  return r;
}

class FakeTransport final : public Transport {
 public:
  std::expected<Response, TransportError> answer = Answered(200, "200 OK");
  std::size_t pieceSize = 64 * 1024;  // upload read size and download piece size
  // When set, a download fails with this once the answer's body is handed out (a stall).
  std::optional<TransportError> failAfterBody;

  int calls = 0;
  std::string method;  // of the last request: "POST", "GET" or "HEAD"
  std::string url;
  Headers headers;
  std::string contentType;
  std::string uploaded;
  int uploadReads = 0;
  std::size_t answerLimit = 0;
  std::size_t handedOut = 0;  // download bytes given to the sink

  std::expected<Response, TransportError> Post(const std::string& u, const std::string& type,
                                               const Headers& h, const BodySource& body,
                                               std::size_t limit) override {
    ++calls;
    method = "POST";
    url = u;
    headers = h;
    contentType = type;
    answerLimit = limit;
    std::string buffer(pieceSize, '\0');
    for (std::size_t n = 1; n > 0;) {
      n = body(buffer);
      ++uploadReads;
      if (n == kAbortBody) {
        return std::unexpected(TransportError{TransportErrorKind::kConnection,
                                              "Post \"" + u + "\": aborted by the body"});
      }
      uploaded.append(buffer, 0, n);
    }
    if (answer && answer->body.size() > limit) {
      Response cut = *answer;
      cut.body.resize(limit);
      return cut;
    }
    return answer;
  }

  std::expected<Response, TransportError> Get(const std::string& u, const Headers& h,
                                              const DownloadSink& sink) override {
    auto head = Head(u, h);
    method = "GET";
    if (!head) {
      return head;
    }
    if (sink.onHead(*head)) {
      const std::string& body = answer->body;
      for (std::size_t at = 0; at < body.size(); at += pieceSize) {
        const std::string_view piece = std::string_view(body).substr(at, pieceSize);
        handedOut += piece.size();
        if (!sink.onData(piece)) {
          break;
        }
      }
    }
    if (failAfterBody) {
      return std::unexpected(*failAfterBody);
    }
    return head;
  }

  std::expected<Response, TransportError> Head(const std::string& u, const Headers& h) override {
    ++calls;
    method = "HEAD";
    url = u;
    headers = h;
    if (!answer) {
      return answer;
    }
    Response head = *answer;
    head.body.clear();
    return head;
  }
};

}  // namespace korvel::client::testing
