/*
 * Speaks HTTP/1.x by hand over a blocking loopback socket and parses what comes back. Received
 * bytes collect in the connection's buffer: ReadResponse parses it from the start after each read
 * and cuts off one response, so the bytes of a pipelined successor wait there for the next call.
 * Parse serves both ReadResponse, which must know where a response ends, and ParseResponse, which
 * also accepts a body ended by the close of the connection. Exchange chains connect, send, read
 * and parse for a single request.
 */
#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "tests/support/header_lookup.hpp"
#include "tests/support/loopback.hpp"

namespace korvel::testing {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Parses the chunked body starting at `raw`; nullopt when incomplete or malformed.
std::optional<std::string> Dechunk(std::string_view raw, std::size_t* consumed) {
  std::string body;
  std::size_t pos = 0;
  while (true) {
    std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    try {
      // The size is hexadecimal, so "1a" gives 26. Parsing stops at the first other character,
      // which skips a chunk extension after ";"; a line with no number throws and ends in nullopt.
      size = std::stoul(std::string(raw.substr(pos, eol - pos)), nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
    pos = eol + 2;
    if (size == 0) {
      // For "0\r\n\r\n", pos and end are both 3, so 5 bytes are consumed.
      std::size_t end = raw.find("\r\n", pos);  // no trailers expected
      if (end == std::string_view::npos) return std::nullopt;
      *consumed = end + 2;
      return body;
    }
    // The data and its closing CRLF must both be there: "5\r\nhello\r\n" has pos 3 and needs 3 + 5
    // + 2 = 10 bytes.
    if (raw.size() < pos + size + 2) return std::nullopt;
    body.append(raw.substr(pos, size));
    pos += size + 2;
  }
}

// Lower-cases the value too, so that "Chunked" matches a search for "chunked".
std::string Header(const HttpResponse& r, const std::string& name) {
  return Lower(HeaderOf(r, name));
}

struct Parsed {
  HttpResponse response;
  std::size_t length = 0;  // bytes of `raw` the response took
  bool complete = false;
  bool untilClose = false;  // body runs to the close of the connection
};

// Returns nullopt while the header block is unfinished or when the status line is unusable. A
// result with neither flag set means the headers are there but the framed body is not yet whole;
// its length is then still 0.
std::optional<Parsed> Parse(std::string_view raw, bool headRequest) {
  std::size_t headerEnd = raw.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) return std::nullopt;
  Parsed parsed;
  HttpResponse& r = parsed.response;
  std::string_view head = raw.substr(0, headerEnd);
  std::size_t lineEnd = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, lineEnd));
  // "HTTP/1.1 200" has 12 characters with the code at offset 9, so this check keeps the substr
  // below in range.
  if (r.statusLine.size() < 12 || r.statusLine.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
  // The last header line has no CRLF left in `head`, so lineEnd becomes npos there and the loop
  // ends after storing it.
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers[Lower(line.substr(0, colon))] = std::string(value);
  }
  std::string_view rest = raw.substr(headerEnd + 4);
  // This must come before the framing headers are looked at: an answer to HEAD may say
  // Content-Length: 100 and still send no body.
  bool noBody = headRequest || r.status == 304 || r.status == 204 || r.status / 100 == 1;
  if (noBody) {
    parsed.length = headerEnd + 4;
    parsed.complete = true;
  } else if (Header(r, "transfer-encoding").find("chunked") != std::string::npos) {
    r.chunked = true;
    std::size_t consumed = 0;
    auto body = Dechunk(rest, &consumed);
    if (body) {
      r.body = *body;
      parsed.length = headerEnd + 4 + consumed;
      parsed.complete = true;
    }
  } else if (r.headers.count("content-length")) {
    std::size_t length = std::stoul(r.headers.at("content-length"));
    // With a length of 5 and 8 bytes in `rest`, the last 3 are not counted and belong to the next
    // response.
    if (rest.size() >= length) {
      r.body = std::string(rest.substr(0, length));
      parsed.length = headerEnd + 4 + length;
      parsed.complete = true;
    }
  } else {
    // Only the close can end this body, so `complete` stays false and ReadResponse keeps reading
    // until the close or a timeout.
    parsed.untilClose = true;
    r.body = std::string(rest);
    parsed.length = raw.size();
  }
  return parsed;
}

}  // namespace

// Binds to port 0 so that the kernel picks a port, then reads the choice back with getsockname.
// The socket is closed before returning, so nothing reserves the port for the caller.
std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot find a free port";
  }
  close(fd);
  return ntohs(addr.sin_port);
}

RawConnection::RawConnection(std::uint16_t port) {
  // Close-on-exec keeps the socket out of programs started meanwhile; an inherited copy would hold
  // the connection open after this object closes its own.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. A call may take only part of the bytes, hence the loop.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

// Waits up to `timeout` for data and appends it; false on timeout, close or error.
bool RawConnection::ReadMore(std::chrono::milliseconds timeout) {
  // The timeout covers this one wait. Callers that loop start it afresh with each piece, so their
  // total time can be longer.
  pollfd pfd{fd_, POLLIN, 0};
  int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string RawConnection::ReadUntilClosed(std::chrono::milliseconds timeout) {
  while (ReadMore(timeout)) {
  }
  return std::exchange(buffer_, {});
}

std::string RawConnection::ReadResponse(std::chrono::milliseconds timeout, bool headRequest) {
  while (true) {
    auto parsed = Parse(buffer_, headRequest);
    if (parsed && parsed->complete) {
      std::string response = buffer_.substr(0, parsed->length);
      buffer_.erase(0, parsed->length);
      return response;
    }
    // On timeout or close the whole buffer is handed over, even half a response, and left empty.
    // Bodies that run to the close are returned this way.
    if (!ReadMore(timeout)) return std::exchange(buffer_, {});
  }
}

// Uses one deadline for the whole call, unlike ReadMore. Data that arrives before the close is
// kept in the buffer for a later read.
bool RawConnection::PeerClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline can pass after the loop's check, and a negative timeout would make poll wait
    // forever, so it is clamped to 0.
    if (poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;  // end of stream or reset
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return false;
}

std::optional<HttpResponse> ParseResponse(std::string_view raw, bool headRequest) {
  auto parsed = Parse(raw, headRequest);
  // A body that runs to the close is accepted here because `raw` is taken to be everything that
  // arrived.
  if (!parsed || !(parsed->complete || parsed->untilClose)) return std::nullopt;
  return parsed->response;
}

std::optional<HttpResponse> Exchange(std::uint16_t port, std::string_view request,
                                     std::chrono::milliseconds timeout) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.Send(request)) return std::nullopt;
  return ParseResponse(connection.ReadResponse(timeout), request.rfind("HEAD ", 0) == 0);
}

}  // namespace korvel::testing
