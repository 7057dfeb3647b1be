/*
 * Builds an answer's header text and the pieces around its body, without sending anything. The
 * total length picks the framing, the framing helps decide whether the connection may go on, and
 * both then shape the header fields. When a response names no content type, one is sniffed from
 * the in-memory part of the body.
 */
#include "server/http/http_framing.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <strings.h>

#include "base/utf8.hpp"

namespace korvel::server {

namespace {

// Answers up to this size declare their length; longer ones are streamed.
constexpr std::size_t kLengthDeclaredUpTo = 2048;
// The first line break closes the chunk's data; the zero-size chunk and the blank line after it
// end the body.
constexpr std::string_view kChunkedEnd = "\r\n0\r\n\r\n";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    // The older name, which clients show to users ("Server Error: 413 Request Entity Too Large").
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

// Field names match without regard to case. Sizes are compared first, which also keeps strncasecmp
// within both views, since they need not be null-terminated.
bool HasField(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [name](const auto& field) {
    return field.first.size() == name.size() &&
           ::strncasecmp(field.first.data(), name.data(), name.size()) == 0;
  });
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Two digits per byte hold any value, so to_chars cannot run out of room; 4096 becomes "1000". It
// writes no terminator, hence the explicit end.
std::string Hex(std::size_t n) {
  std::array<char, 2 * sizeof n> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n, 16).ptr;
  return {digits.data(), end};
}

}  // namespace

FramedAnswer FrameAnswer(const Response& response, const AnswerContext& context) {
  enum class Framing { kLength, kChunked, kClose };
  const std::string_view body = response.body;
  const std::uint64_t length =
      response.headLength.value_or(body.size() + (response.rest ? response.rest->Left() : 0));
  // A body of 2048 bytes declares its length; one of 2049 is chunked for version 11 and ended by
  // closing for version 10.
  const Framing framing = length <= kLengthDeclaredUpTo ? Framing::kLength
                          : context.version >= 11       ? Framing::kChunked
                                                        : Framing::kClose;
  FramedAnswer framed;
  // Closing is itself the end mark in kClose framing, so the connection cannot be kept. Unread
  // request bytes also rule it out, as they would be taken for the next request.
  framed.keepAlive = context.wantsKeepAlive && !response.closeAfter && !context.bodyUnread &&
                     framing != Framing::kClose;

  std::string& out = framed.header;
  out.reserve(160);
  out.append("HTTP/1.1 ");
  out.append(std::to_string(response.status));
  out.push_back(' ');
  out.append(ReasonPhrase(response.status));
  out.append("\r\n");
  for (const auto& [name, value] : response.headers) {
    AppendField(out, name, value);
  }
  if (length != 0 && !HasField(response.headers, "Content-Type")) {
    // Without the bytes there is nothing to sniff; drops are the client's sealed text.
    AppendField(out, "Content-Type", response.headLength ? kTextType : SniffContentType(body));
  }
  if (framing == Framing::kLength) {
    AppendField(out, "Content-Length", std::to_string(length));
  } else if (framing == Framing::kChunked) {
    AppendField(out, "Transfer-Encoding", "chunked");
  }
  if (!framed.keepAlive) {
    // HTTP/1.1 connections persist by default, so only older clients are told of it.
    AppendField(out, "Connection", "close");
  } else if (context.version < 11) {
    AppendField(out, "Connection", "keep-alive");
  }
  out.append("\r\n");

  // A HEAD answer keeps the fields describing the body but gets neither a chunk size line nor a
  // trailer.
  if (context.head) {
    return framed;
  }
  if (framing == Framing::kChunked) {
    // The whole body as one chunk.
    out.append(Hex(static_cast<std::size_t>(length)));
    out.append("\r\n");
    framed.trailer = kChunkedEnd;
  }
  // Only the in-memory part; the length above already counts what the response's source still has
  // to deliver.
  framed.body = body;
  return framed;
}

std::string_view SniffContentType(std::string_view body) {
  constexpr std::size_t kSniffLength = 512;
  // Tells a character split by the window from one the body itself leaves unfinished. In a
  // 600-byte body, a two-byte character starting at offset 511 is split and passes as text; a
  // 512-byte body ending in that same first byte is opaque.
  const bool truncated = body.size() > kSniffLength;
  const std::string_view head = body.substr(0, kSniffLength);
  for (std::size_t i = 0; i < head.size();) {
    const auto byte = static_cast<unsigned char>(head[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f') ||
          byte == 0x7f) {
        return "application/octet-stream";
      }
      ++i;
      continue;
    }
    const std::size_t length = base::Utf8SequenceLength(head, i);
    if (length == 0) {
      // A character cut by the sniffing window still counts as text.
      return truncated && base::IsCutUtf8Sequence(head, i) ? kTextType : "application/octet-stream";
    }
    i += length;
  }
  // An empty view also ends here, so a body held wholly in the source is labelled as text.
  return kTextType;
}

}  // namespace korvel::server
