/*
 * Checks how an answer is turned into wire bytes and how a body without a declared type is classed
 * as text or binary. Both tests walk a table of named rows: the first builds a Response, frames it
 * for a given connection context and compares the flattened result with the exact expected string,
 * the second passes raw bodies to the sniffer. Rows share nothing but constants, so their order is
 * free.
 */
#include "server/http/http_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvel::server {
namespace {

// Leaves headLength and rest at their defaults, so the body given here is the whole body and its
// size alone drives the framing.
Response Answer(int status, std::string body, Headers headers = {}, bool closeAfter = false) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  response.closeAfter = closeAfter;
  return response;
}

// The bytes on the wire, and whether the connection stays open.
std::string Wire(const FramedAnswer& framed) {
  // The "[close]" suffix is a marker, not something sent: it folds the keep-alive decision into
  // the compared string, so a wrong decision fails a row even when every byte matches.
  return framed.header + std::string(framed.body) + std::string(framed.trailer) +
         (framed.keepAlive ? "" : "[close]");
}

TEST(HttpFraming, FramesEachKindOfAnswer) {
  const std::string id = "6f1c9b57-3c1d-4b4e-9a43-2f1e8b0c7d10";
  const std::string atLimit(2048, 'a');
  // One byte past the largest body sent with a declared length. As a single chunk its size line is
  // hexadecimal: 2049 = 0x801, hence "801" in the chunked row.
  const std::string overLimit(2049, 'a');
  const AnswerContext http11{.version = 11, .wantsKeepAlive = true};
  const AnswerContext http10{.version = 10, .wantsKeepAlive = false};
  // Asking for keep-alive is not enough here: a 1-byte body keeps the connection, but 2,049 bytes
  // go out with neither length nor chunks, so only closing can mark their end.
  const AnswerContext http10KeepAlive{.version = 10, .wantsKeepAlive = true};
  // HEAD announces the framing a GET would get, "Transfer-Encoding: chunked" included, yet no
  // chunk or final "0" line may follow.
  const AnswerContext head{.version = 11, .head = true, .wantsKeepAlive = true};
  // The client wants to stay connected, but leftover body bytes would be read as the next request,
  // so the answer must close.
  const AnswerContext bodyUnread{.version = 11, .wantsKeepAlive = true, .bodyUnread = true};
  const struct {
    const char* name;
    Response response;
    AnswerContext context;
    std::string want;
  } cases[] = {
      {"a drop ID", Answer(200, id), http11,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 36\r\n\r\n" +
           id},
      {"an empty drop", Answer(200, ""), http11, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"2,048 bytes declare their length", Answer(200, atLimit), http11,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "2048\r\n\r\n" +
           atLimit},
      {"2,049 bytes go chunked", Answer(200, overLimit), http11,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
           overLimit + "\r\n0\r\n\r\n"},
      {"2,049 bytes to HTTP/1.0 end with the connection", Answer(200, overLimit), http10KeepAlive,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           overLimit + "[close]"},
      {"HTTP/1.0 without keep-alive", Answer(200, "x"), http10,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n"
       "Connection: close\r\n\r\nx[close]"},
      {"HTTP/1.0 with keep-alive", Answer(200, "x"), http10KeepAlive,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n"
       "Connection: keep-alive\r\n\r\nx"},
      {"HEAD: the header alone", Answer(200, overLimit), head,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"a refusal that closes", Answer(413, "File too large\n", {}, true), http11,
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 15\r\nConnection: close\r\n\r\nFile too large\n[close]"},
      {"a body left unread closes", Answer(404, ""), bodyUnread,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n[close]"},
      {"the handler's fields first, its content type kept",
       Answer(301, "<a>", {{"Location", "/x"}, {"content-type", "text/html"}}), http11,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\ncontent-type: text/html\r\n"
       "Content-Length: 3\r\n\r\n<a>"},
      {"bytes that are not text", Answer(200, std::string("\x00\x01", 2)), http11,
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 2\r\n\r\n" +
           std::string("\x00\x01", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the trace names the
    // failing one.
    EXPECT_EQ(Wire(FrameAnswer(c.response, c.context)), c.want);
  }
}

// Text is strict UTF-8 without control bytes within the first 512 bytes; a character cut by that
// window counts as text, a broken one does not.
TEST(HttpFraming, SniffsTextOnlyForStrictUtf8) {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  constexpr std::string_view kBytes = "application/octet-stream";
  // With 510 bytes ahead, a three-byte character has two bytes inside the 512-byte window. E2 82
  // is a valid beginning and passes; E2 41 and ED A0 are already wrong by their second byte. With
  // "bb" as filler, 00 FF starts at offset 512 and is not looked at.
  const std::string pad(510, 'a');  // the window ends two bytes after it
  const struct {
    const char* name;
    // An owning string, since a body may contain NUL: such rows pass an explicit length, where a
    // bare literal would stop at the first zero byte.
    std::string body;
    std::string_view want;
  } cases[] = {
      {"ASCII with tabs and line breaks", "a\tb\r\nc\f", kText},
      {"accented letters and an emoji", "caf\xc3\xa9 \xf0\x9f\x98\x80", kText},
      {"a control byte", "a\x1b[0m", kBytes},
      {"DEL", "a\x7f", kBytes},
      {"a stray continuation byte", "a\x80", kBytes},
      {"an overlong NUL", "a\xe0\x80\x80", kBytes},
      {"an overlong slash", "a\xc0\xaf", kBytes},
      {"a surrogate", "a\xed\xa0\x80", kBytes},
      {"past U+10FFFF", "a\xf4\x90\x80\x80", kBytes},
      {"a character cut by the end of the body", "a\xe2\x82", kBytes},
      {"a character cut by the window", pad + "\xe2\x82\xac", kText},
      {"a broken character at the window", pad + "\xe2\x41\x41", kBytes},
      {"a surrogate cut by the window", pad + "\xed\xa0\x80", kBytes},
      {"anything after the window", pad + "bb" + std::string("\x00\xff", 2), kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.body), c.want);
  }
}

}  // namespace
}  // namespace korvel::server
