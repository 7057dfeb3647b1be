// The HTTP/1.x server under the drop service: binds, accepts, reads each request (header first,
// "100 Continue" when asked, then the body through the size limit), calls the handler and frames
// its answer (declared length up to 2,048 bytes, chunked beyond, close-delimited for HTTP/1.0),
// with keep-alive and graceful closing.
//
// Connections are served asynchronously by a small pool of threads, so an idle connection costs
// a few kilobytes, not a thread. Time and numbers are bounded by ConnectionLimits: a header must
// be complete within the header timeout; a body, an answer or the wait for the next request that
// makes no progress for the idle timeout ends its connection (one log line each); past the
// connection cap the listener stops accepting until a connection ends, and a connection beyond
// its address's cap is closed at once. Whatever a client sends ends, at worst, that client's
// connection: malformed requests, and bodies framed any way but by one length or one final
// "chunked" coding, get 400 (or 431 for an oversized header) and a close; a failing accept is
// logged and retried after a pause.
//
// The handler is called concurrently from the listener's threads; each connection's steps run
// one at a time. Handlers and body sinks may block on storage: they run inside a blocking
// region (server/core/blocking_monitor.hpp), and while one blocks, a spare thread steps in for
// the other connections, so a slow device costs the requests that wait for it and never the
// others' latency.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/log.hpp"
#include "server/http/connection_limits.hpp"
#include "server/http/http_types.hpp"
#include "server/http/tls_credentials.hpp"

namespace korvel::server {

class ExchangeObserver;

class HttpListener {
 public:
  using Handler = RequestHandler;
  using SinkFor = server::SinkFor;  // see http_types.hpp

  // Listens on every interface at `port` (empty: a port chosen by the system), IPv6 and IPv4
  // where the system allows. A body longer than `bodyLimit` bytes (negative counts as 0) is
  // read no further than the limit and reaches the handler as BodyOutcome::kTooLarge. The error
  // is the failure's text, e.g. "listen tcp :8080: bind: Address already in use". `log` must
  // outlive the listener. With `metrics`, which must outlive it too, connections and answered
  // requests are counted there. With `tls` (which must outlive the listener too) every connection
  // speaks HTTPS with the pair in force when it was accepted; the handshake is part of the
  // header's time, and a failed one closes the connection without a word.
  static std::expected<std::unique_ptr<HttpListener>, std::string> Listen(
      std::string_view port, std::int64_t bodyLimit, Handler handler, const Logger& log,
      const ConnectionLimits& limits = {}, SinkFor sinkFor = {},
      ExchangeObserver* metrics = nullptr, const TlsCredentials* tls = nullptr);

  // The same on one address: `host` is an IP address (IPv6 without brackets) or "localhost";
  // empty: every interface, as above. Errors read e.g. "listen tcp 127.0.0.1:9100: bind: ...".
  static std::expected<std::unique_ptr<HttpListener>, std::string> ListenOn(
      std::string_view host, std::string_view port, std::int64_t bodyLimit, Handler handler,
      const Logger& log, const ConnectionLimits& limits = {}, SinkFor sinkFor = {},
      ExchangeObserver* metrics = nullptr, const TlsCredentials* tls = nullptr);

  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The port actually bound.
  std::uint16_t Port() const;

  // Serves on max(2, hardware threads) threads, the caller's included, and on spares brought
  // in while those block (62 at most); returns only after Stop, with every spare joined.
  void Serve();

  // Makes Serve return; open connections are dropped. Callable from any thread.
  void Stop();

  // For a clean stop: stops accepting, closes the connections waiting idle for a request and
  // lets the others finish the request under way (their answer says "Connection: close"), then
  // waits until none is open or `timeout` has passed. Returns how many are still open; Serve
  // goes on until Stop. Callable from any thread but a serving one; later calls only wait.
  std::size_t Drain(std::chrono::nanoseconds timeout);

  // Connections open now.
  std::size_t OpenConnections() const;

 private:
  struct Impl;
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::server
