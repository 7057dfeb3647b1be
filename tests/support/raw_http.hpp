// Raw HTTP over a loopback TCP socket, for requests a normal client cannot make (HTTP/1.0,
// bad chunking, pipelining, half-sent bodies) and for reading answers byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::testing {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

class RawConnection {
 public:
  explicit RawConnection(
      std::uint16_t port);  // connects to 127.0.0.1:port; fails the test if it cannot
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all of `bytes`; false if the peer has gone.
  bool Send(std::string_view bytes);
  // Stops sending (half-close), so the server sees the end of the request stream.
  void ShutdownWrite();
  // Reads until the peer closes or `timeout` passes without data; returns what arrived.
  std::string ReadUntilClosed(std::chrono::milliseconds timeout = 5000ms);
  // Reads one whole HTTP response (headers plus a body framed by Content-Length, chunked coding
  // or the close of the connection); returns what arrived on timeout.
  std::string ReadResponse(std::chrono::milliseconds timeout = 5000ms, bool headRequest = false);
  // True when the peer has closed the connection (reads end of stream within `timeout`).
  bool PeerClosed(std::chrono::milliseconds timeout = 2000ms);

 private:
  bool ReadMore(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buffer_;  // received but not yet returned
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;                      // the whole first line without CRLF
  std::map<std::string, std::string> headers;  // names lower-cased; later duplicates win
  std::string body;                            // de-chunked
  bool chunked = false;
};

// Parses one response as returned by ReadResponse; nullopt when it is not well formed.
std::optional<HttpResponse> ParseResponse(std::string_view raw, bool headRequest = false);

// One request on a fresh connection; returns the parsed answer (nullopt on failure).
std::optional<HttpResponse> Exchange(std::uint16_t port, std::string_view request,
                                     std::chrono::milliseconds timeout = 5000ms);

}  // namespace korvel::testing
