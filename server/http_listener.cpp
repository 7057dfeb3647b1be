#include "server/http_listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/huge_pages.hpp"
#include "server/http_framing.hpp"
#include "server/request_target.hpp"

namespace korvel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr std::size_t kIdleBufferSize = 4 * 1024;
// A body of undeclared length (chunked) that reaches kLargeBodyFrom bytes is given room for
// kUndeclaredBodyRoom, or the body limit if that is smaller. Reserving only claims address space:
// pages cost memory once written. Left to grow by doubling, a multi-megabyte body was copied
// about twice over into ever fresh memory, which took five times the CPU of the same body with a
// declared length. Small bodies keep their small buffer.
constexpr std::size_t kLargeBodyFrom = 64 * 1024;
constexpr std::uint64_t kUndeclaredBodyRoom = 16 * 1024 * 1024;
// After a refusal the client may still be sending; reading that much (or for that long) lets
// it see our answer instead of a reset.
constexpr std::size_t kDrainBytes = 8 * 1024 * 1024;
constexpr auto kDrainTime = 5s;
constexpr auto kAcceptPauseFirst = 5ms;
constexpr auto kAcceptPauseMax = 1s;
// Dead peers of idle connections are noticed by the kernel's keep-alive probes.
constexpr int kKeepAliveSeconds = 15;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct Shared {
  const Logger& log;
  std::uint64_t bodyLimit;
  HttpListener::Handler handler;
};

bool IsHttpParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Shared& shared) : socket_(std::move(socket)), shared_(shared) {}

  void Start();

 private:
  using Step = void (Session::*)(error_code);

  // Completion handlers enter the session only through here: whatever a step throws ends this
  // connection, never a thread of the pool.
  auto resume(Step step) {
    return [self = shared_from_this(), step](auto&&... result) {
      try {
        (self.get()->*step)(completionError(result...));
      } catch (const std::exception& e) {
        self->shared_.log.Log(std::string("http: connection dropped: ") + e.what());
        self->finish();
      } catch (...) {
        self->shared_.log.Log("http: connection dropped");
        self->finish();
      }
    };
  }

  static error_code completionError() { return {}; }
  template <class... Rest>
  static error_code completionError(const error_code& ec, const Rest&...) {
    return ec;
  }

  void onAccepted(error_code) { awaitRequest(); }

  void onContinueSent(error_code ec) {
    if (ec) {
      finish();
      return;
    }
    readBody();
  }
  // Between requests a connection holds the socket and a read buffer of at most a few KiB (an
  // upload's large one is let go). The next header is read at once: waiting for readiness first
  // would cost a reactor update, one system call in nine, on every request.
  void awaitRequest() {
    forgetRequest();
    bodyUnread_ = false;
    if (buffer_.capacity() > kIdleBufferSize) {
      buffer_.shrink_to_fit();
    }
    readHeader();
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body limit applies to uploads' bodies only after the header is in (see onHeader).
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_, resume(&Session::onHeader));
  }

  void onHeader(error_code ec) {
    if (ec == http::error::header_limit) {
      refuse(431, "Request Header Fields Too Large");
      return;
    }
    if (IsHttpParseError(ec)) {
      refuse(400, "Bad Request");
      return;
    }
    if (ec) {
      finish();
      return;
    }
    const auto& message = parser_->get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    request_.version = message.version();
    for (const auto& field : message) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    auto path = DecodeTargetPath(request_.target);
    if (!path) {
      refuse(400, "Bad Request");
      return;
    }
    request_.path = std::move(*path);

    if (parser_->is_done()) {
      answer();
      return;
    }
    const auto declared = parser_->content_length();
    if (declared && *declared > shared_.bodyLimit) {
      // Refused on the declaration alone: none of the body is read.
      request_.bodyOutcome = BodyOutcome::kTooLarge;
      bodyUnread_ = true;
      answer();
      return;
    }
    const auto expect = message.find(http::field::expect);
    if (request_.version >= 11 && expect != message.end() &&
        beast::iequals(expect->value(), "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        resume(&Session::onContinueSent));
      return;
    }
    readBody();
  }

  void readBody() {
    parser_->body_limit(shared_.bodyLimit);
    // Beast has reserved a declared length already; nothing of the body is written yet.
    auto& body = parser_->get().body();
    base::PreferHugePages(body.data(), body.capacity());
    readBodySome();
  }

  void makeRoomForLargeBody() {
    auto& body = parser_->get().body();
    const auto room = static_cast<std::size_t>(std::min(shared_.bodyLimit, kUndeclaredBodyRoom));
    if (parser_->content_length() || body.size() < kLargeBodyFrom || body.capacity() >= room) {
      return;
    }
    body.reserve(room);
    base::PreferHugePages(body.data() + body.size(), body.capacity() - body.size());
  }

  // Beast reads no more than the buffer's free room at a time. The room doubles after each read
  // that leaves the body unfinished, up to 64 KiB: a small body needs no large buffer (a fresh
  // one for every small upload costs more than the upload), and a large one is not read 512
  // bytes at a time.
  void readBodySome() {
    http::async_read_some(socket_, buffer_, *parser_, resume(&Session::onBodySome));
  }

  void onBodySome(error_code ec) {
    if (ec || parser_->is_done()) {
      onBody(ec);
      return;
    }
    buffer_.reserve(std::min(2 * buffer_.capacity(), buffer_.size() + kBodyReadSize));
    makeRoomForLargeBody();
    readBodySome();
  }

  void onBody(error_code ec) {
    if (!ec) {
      request_.body = std::move(parser_->get().body());
    } else {
      request_.bodyOutcome =
          ec == http::error::body_limit ? BodyOutcome::kTooLarge : BodyOutcome::kBroken;
      bodyUnread_ = true;
    }
    answer();
  }

  void answer() {
    Response response;
    try {
      response = shared_.handler(request_);
    } catch (const std::exception& e) {
      shared_.log.Log(std::string("http: request failed: ") + e.what());
      response = ErrorResponse(500, "Internal Server Error");
    } catch (...) {
      shared_.log.Log("http: request failed");
      response = ErrorResponse(500, "Internal Server Error");
    }
    const bool wantsKeepAlive = parser_->get().keep_alive();
    write(std::move(response), wantsKeepAlive);
  }

  void refuse(int status, std::string_view message) {
    bodyUnread_ = true;
    Response response = ErrorResponse(status, message);
    response.closeAfter = true;
    write(std::move(response), false);
  }

  void write(Response response, bool wantsKeepAlive) {
    answer_ = std::move(response);
    framed_ = FrameAnswer(answer_, {.version = request_.version,
                                    .head = request_.method == "HEAD",
                                    .wantsKeepAlive = wantsKeepAlive,
                                    .bodyUnread = bodyUnread_});
    const std::array<asio::const_buffer, 3> pieces = {
        asio::buffer(framed_.header), asio::buffer(framed_.body), asio::buffer(framed_.trailer)};
    asio::async_write(socket_, pieces, resume(&Session::onWritten));
  }

  void onWritten(error_code ec) {
    if (ec) {
      finish();
      return;
    }
    if (framed_.keepAlive) {
      awaitRequest();
      return;
    }
    closeGracefully();
  }

  // Stops sending, then reads and discards what the client still sends (bounded), so that a
  // client in mid-request reads our answer rather than a connection reset.
  void closeGracefully() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    forgetRequest();
    buffer_.clear();
    buffer_.shrink_to_fit();
    drain_ = std::make_unique<Drain>(socket_.get_executor());
    drain_->timer.expires_after(kDrainTime);
    drain_->timer.async_wait(resume(&Session::onDrainTime));
    drainSome();
  }

  void drainSome() {
    socket_.async_read_some(asio::buffer(drain_->bytes),
                            asio::bind_executor(drain_->strand, [self = shared_from_this()](
                                                                    error_code ec, std::size_t n) {
                              self->drain_->total += n;
                              self->onDrained(ec);
                            }));
  }

  void onDrained(error_code ec) {
    if (ec || drain_->total >= kDrainBytes) {
      drain_->timer.cancel();
      finish();
      return;
    }
    drainSome();
  }

  void onDrainTime(error_code ec) {
    if (!ec) {
      finish();
    }
  }

  // Lets go of the last request and its answer (the answer's body may be a whole drop).
  void forgetRequest() {
    parser_.reset();
    framed_ = {};
    answer_ = {};
    request_ = {};
  }

  void finish() {
    error_code ignored;
    socket_.close(ignored);
  }

  // The one time a session waits for two things at once, the read and the timer: their handlers
  // take turns on a strand. Otherwise a session has a single operation pending, so its handlers
  // never overlap and need no strand (which would cost every completion a second trip through
  // the scheduler).
  struct Drain {
    explicit Drain(const tcp::socket::executor_type& executor)
        : strand(asio::make_strand(executor)), timer(strand) {}
    asio::strand<tcp::socket::executor_type> strand;
    asio::steady_timer timer;
    std::array<char, 4096> bytes{};
    std::size_t total = 0;
  };

  tcp::socket socket_;
  const Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  Response answer_;
  FramedAnswer framed_;  // views answer_
  bool bodyUnread_ = false;
  std::unique_ptr<Drain> drain_;  // only while closing: idle sessions stay small
};

void Session::Start() { asio::dispatch(socket_.get_executor(), resume(&Session::onAccepted)); }

std::expected<std::uint16_t, std::string> PortNumber(std::string_view port) {
  if (port.empty()) {
    return 0;
  }
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    for (const char digit : port) {
      value = value * 10 + static_cast<unsigned>(digit - '0');
      if (value > 65535) {
        return std::unexpected("invalid port");
      }
    }
    return static_cast<std::uint16_t>(value);
  }
  // A service name such as "http"; looked up once, before any thread runs.
  if (const servent* service = ::getservbyname(std::string(port).c_str(), "tcp")) {
    return ntohs(static_cast<std::uint16_t>(service->s_port));
  }
  return std::unexpected("unknown port");
}

}  // namespace

struct HttpListener::Impl {
  Impl(std::int64_t bodyLimit, Handler handler, const Logger& log)
      : shared{log, static_cast<std::uint64_t>(std::max<std::int64_t>(bodyLimit, 0)),
               std::move(handler)} {}

  // Tries IPv6 with IPv4 mapped in first, then IPv4 alone on systems without IPv6.
  error_code bind(std::uint16_t number) {
    error_code ec;
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), number), ec);
      if (ec != asio::error::address_family_not_supported &&
          ec != boost::system::errc::address_not_available) {
        return ec;
      }
      error_code ignored;
      acceptor.close(ignored);
    }
    acceptor.open(tcp::v4(), ec);
    if (ec) {
      return ec;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), number), ec);
    return ec;
  }

  void accept() {
    acceptor.async_accept(
        ioc, [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
  }

  // A failing accept (out of file descriptors, say) is retried after a growing pause, so the
  // server neither spins nor gives up.
  void onAccept(error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) {
      return;
    }
    if (ec) {
      acceptPause = acceptPause == 0ms
                        ? std::chrono::milliseconds(kAcceptPauseFirst)
                        : std::min<std::chrono::milliseconds>(acceptPause * 2, kAcceptPauseMax);
      shared.log.Log("http: Accept error: " + ec.message() + "; retrying in " +
                     std::to_string(acceptPause.count()) + "ms");
      acceptTimer.expires_after(acceptPause);
      acceptTimer.async_wait([this](error_code timerError) {
        if (!timerError) {
          accept();
        }
      });
      return;
    }
    acceptPause = 0ms;
    const int fd = socket.native_handle();
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    try {
      std::make_shared<Session>(std::move(socket), shared)->Start();
    } catch (const std::exception& e) {
      // Out of memory for this one connection; the next may fare better.
      shared.log.Log(std::string("http: connection dropped: ") + e.what());
    }
    accept();
  }

  void run() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        shared.log.Log(std::string("http: ") + e.what());
      } catch (...) {
        shared.log.Log("http: unknown failure");
      }
    }
  }

  Shared shared;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptTimer{ioc};
  std::chrono::milliseconds acceptPause{0};
  std::uint16_t port = 0;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpListener::~HttpListener() = default;

std::expected<std::unique_ptr<HttpListener>, std::string> HttpListener::Listen(
    std::string_view port, std::int64_t bodyLimit, Handler handler, const Logger& log) {
  const std::string address = ":" + std::string(port);
  const auto number = PortNumber(port);
  if (!number) {
    return std::unexpected("listen tcp " + address + ": " + number.error());
  }
  auto impl = std::make_unique<Impl>(bodyLimit, std::move(handler), log);
  if (const error_code ec = impl->bind(*number)) {
    return std::unexpected("listen tcp " + address + ": bind: " + ec.message());
  }
  error_code ec;
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected("listen tcp " + address + ": listen: " + ec.message());
  }
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->accept();
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

std::uint16_t HttpListener::port() const { return impl_->port; }

void HttpListener::Serve() {
  // Work is guaranteed by the pending accept; the guard keeps run() alive regardless.
  auto work = asio::make_work_guard(impl_->ioc);
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back([this] { impl_->run(); });
  }
  impl_->run();
  for (auto& thread : pool) {
    thread.join();
  }
}

void HttpListener::Stop() { impl_->ioc.stop(); }

}  // namespace korvel::server
