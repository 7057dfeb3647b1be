// How the listener puts a handler's answer on the wire: the status line and header fields, then
// the body, its length declared up to 2,048 bytes, chunked beyond that for HTTP/1.1 clients,
// and delimited by closing the connection for HTTP/1.0 ones. A body without a content type gets
// one sniffed from its first bytes. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "server/http/http_types.hpp"

namespace korvel::server {

// What framing needs to know about the request being answered.
struct AnswerContext {
  unsigned version = 11;        // the request's: 10 for HTTP/1.0
  bool head = false;            // a HEAD request: the answer is the header alone
  bool wantsKeepAlive = false;  // the request allows another one on its connection
  bool bodyUnread = false;      // part of the request's body was left unread
};

// The answer as it goes out: `header`, then `body` (and the response's `rest`, if any), then
// `trailer`. `body` views the response's body, which must outlive it.
struct FramedAnswer {
  std::string header;        // status line, fields, blank line; for a chunked body its size line
  std::string_view body;     // empty for HEAD
  std::string_view trailer;  // ends a chunked body
  bool keepAlive = false;    // the connection may carry another request afterwards
};

FramedAnswer FrameAnswer(const Response& response, const AnswerContext& context);

// The content type a typical sniffer gives the start of `body`: text for valid UTF-8 without
// control bytes, otherwise opaque bytes.
std::string_view SniffContentType(std::string_view body);

}  // namespace korvel::server
