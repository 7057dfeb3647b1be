// A scripted Transport for the tests of Send and Get: it records what it was asked and gives a
// fixed answer, reading an upload and handing out a download in pieces of chosen sizes.
#pragma once

#include <algorithm>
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
  std::expected<Response, std::string> answer = Answered(200, "200 OK");
  std::size_t pieceSize = 64 * 1024;  // upload read size and download piece size

  int calls = 0;
  std::string url;
  std::string contentType;
  std::string uploaded;
  int uploadReads = 0;

  std::expected<Response, std::string> Post(const std::string& u, const std::string& type,
                                            const BodySource& body) override {
    ++calls;
    url = u;
    contentType = type;
    std::string buffer(pieceSize, '\0');
    for (std::size_t n = 1; n > 0;) {
      n = body(buffer);
      ++uploadReads;
      uploaded.append(buffer, 0, n);
    }
    return answer;
  }

  std::expected<Response, std::string> Get(const std::string& u,
                                           const DownloadSink& sink) override {
    ++calls;
    url = u;
    if (!answer) {
      return answer;
    }
    Response head = *answer;
    head.body.clear();
    if (sink.onHead(head)) {
      const std::string& body = answer->body;
      for (std::size_t at = 0; at < body.size(); at += pieceSize) {
        sink.onData(std::string_view(body).substr(at, pieceSize));
      }
    }
    return head;
  }
};

}  // namespace korvel::client::testing
