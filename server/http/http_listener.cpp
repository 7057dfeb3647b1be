#include "server/http/http_listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/core/blocking_monitor.hpp"
#include "server/http/admission.hpp"
#include "server/http/buffer_budget.hpp"
#include "server/http/listener_context.hpp"
#include "server/http/session.hpp"
#include "server/http/silent_connection.hpp"
#include "server/http/tls_socket.hpp"

namespace korvel::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Threads that may step in while storage blocks the network threads: the most that a hung
// device or database can pin. Each waits on one request's storage call, so this many
// requests can be stuck at once before the others queue behind them.
constexpr std::size_t kMaxSpareThreads = 62;
// Connections taken in one go when several wait.
constexpr std::size_t kAcceptBatch = 64;
constexpr auto kAcceptPauseFirst = 5ms;
constexpr auto kAcceptPauseMax = 1s;
// Dead peers of idle connections are noticed by the kernel's keep-alive probes.
constexpr int kKeepAliveSeconds = 15;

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
  Impl(std::int64_t bodyLimit, const ConnectionLimits& limits, Handler handler, const Logger& log,
       SinkFor sinkFor, ExchangeObserver* metrics, const TlsCredentials* tls)
      : shared{log,
               static_cast<std::uint64_t>(std::max<std::int64_t>(bodyLimit, 0)),
               limits,
               std::move(handler),
               std::move(sinkFor),
               tls,
               &tlsMethod,
               metrics,
               &buffers,
               &admission,
               ListenerContext::Floods(log),
               {false},
               {}},
        buffers(limits.bufferMemory),
        admission(limits, log, metrics) {
    admission.OnRoom([this] { asio::post(acceptor.get_executor(), [this] { Accept(); }); });
  }

  ~Impl() {
    // Sessions destroyed with the io_context below must not restart accepting.
    admission.Close();
    // A session waiting for room is owned by its place in the budget's line, which outlives the
    // io_context: it goes now, while its timer and socket can still be destroyed.
    buffers.DropWaiters();
  }

  // Binds one address only (admin ports, say).
  error_code BindTo(const asio::ip::address& address, std::uint16_t number) {
    const tcp::endpoint endpoint(address, number);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    return ec;
  }

  // Tries IPv6 with IPv4 mapped in first, then IPv4 alone on systems without IPv6.
  error_code Bind(std::uint16_t number) {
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

  // The acceptor and its timer run on a strand: accepting resumes from any session's thread.
  void Accept() {
    if (shared.draining) return;
    acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  // A failing accept (out of file descriptors, say) is retried after a growing pause, so the
  // server neither spins nor gives up.
  void OnAccept(error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || shared.draining) {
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
          Accept();
        }
      });
      return;
    }
    acceptPause = 0ms;
    if (StartSession(std::move(socket)) && TakeWaiting()) {
      Accept();
    }
  }

  // Takes the connections already waiting, up to a batch, before the next accept goes through
  // the loop's queue: one at a time, each would wait behind every handler queued before it,
  // and after a stall that queue is long. False when they filled the last place or the listener
  // drains. A failing accept is left to the next asynchronous one, which pauses.
  bool TakeWaiting() {
    for (std::size_t taken = 1; taken < kAcceptBatch && !shared.draining; ++taken) {
      tcp::socket socket(asio::make_strand(ioc));
      error_code ec;
      acceptor.accept(socket, ec);
      if (ec) return true;
      if (!StartSession(std::move(socket))) return false;
    }
    return true;
  }

  // Returns false when this connection filled the last place: accepting waits for one to end.
  bool StartSession(tcp::socket socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) {
      return true;  // gone already
    }
    bool full = false;
    auto ticket = admission.Admit(peer.address(), full);
    if (!ticket) {
      shared.floods.perAddress.Log(
          "http: connection closed: too many connections from one address");
      socket.close(ec);
      return true;
    }
    const int fd = socket.native_handle();
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    try {
      if (shared.tls != nullptr) {
        std::make_shared<SilentConnection>(std::move(socket), std::move(*ticket), shared)->Start();
      } else {
        server::StartSession(std::move(socket), std::move(*ticket), shared, Clock::now());
      }
    } catch (const std::exception& e) {
      // Out of memory for this one connection; the next may fare better.
      shared.log.Log(std::string("http: connection dropped: ") + e.what());
    }
    return !full;
  }

  // For a spare thread: one handler at most, or none when `time` passes idle.
  std::size_t RunOneFor(std::chrono::nanoseconds time) {
    try {
      return ioc.run_one_for(time);
    } catch (const std::exception& e) {
      shared.log.Log(std::string("http: ") + e.what());
    } catch (...) {
      shared.log.Log("http: unknown failure");
    }
    return 1;
  }

  void Run() {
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

  // Declared before the io_context: sessions it destroys still give their tickets and their
  // buffers back.
  ListenerContext shared;
  TlsSocketMethod tlsMethod;
  BufferBudget buffers;
  Admission admission;
  asio::io_context ioc;
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  asio::steady_timer acceptTimer{acceptor.get_executor()};
  std::chrono::milliseconds acceptPause{0};
  std::uint16_t port = 0;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpListener::~HttpListener() = default;

std::expected<std::unique_ptr<HttpListener>, std::string> HttpListener::Listen(
    std::string_view port, std::int64_t bodyLimit, Handler handler, const Logger& log,
    const ConnectionLimits& limits, SinkFor sinkFor, ExchangeObserver* metrics,
    const TlsCredentials* tls) {
  return ListenOn("", port, bodyLimit, std::move(handler), log, limits, std::move(sinkFor), metrics,
                  tls);
}

std::expected<std::unique_ptr<HttpListener>, std::string> HttpListener::ListenOn(
    std::string_view host, std::string_view port, std::int64_t bodyLimit, Handler handler,
    const Logger& log, const ConnectionLimits& limits, SinkFor sinkFor, ExchangeObserver* metrics,
    const TlsCredentials* tls) {
  std::optional<asio::ip::address> ip;
  if (!host.empty()) {
    error_code ec;
    ip = host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                             : asio::ip::make_address(host, ec);
    if (ec) return std::unexpected("listen tcp " + std::string(host) + ": invalid address");
  }
  const std::string address =
      (ip && ip->is_v6() ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
      std::string(port);
  const auto number = PortNumber(port);
  if (!number) {
    return std::unexpected("listen tcp " + address + ": " + number.error());
  }
  auto impl = std::make_unique<Impl>(bodyLimit, limits, std::move(handler), log, std::move(sinkFor),
                                     metrics, tls);
  if (const error_code ec = ip ? impl->BindTo(*ip, *number) : impl->Bind(*number)) {
    return std::unexpected("listen tcp " + address + ": bind: " + ec.message());
  }
  error_code ec;
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected("listen tcp " + address + ": listen: " + ec.message());
  }
  // Accepts beyond the first of a batch must not wait (see TakeWaiting).
  impl->acceptor.non_blocking(true, ec);
  if (ec) {
    return std::unexpected("listen tcp " + address + ": " + ec.message());
  }
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->Accept();
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

std::uint16_t HttpListener::Port() const { return impl_->port; }

void HttpListener::Serve() {
  // Work is guaranteed by the pending accept; the guard keeps run() alive regardless.
  auto work = asio::make_work_guard(impl_->ioc);
  const std::size_t threads = std::max(2u, std::thread::hardware_concurrency());
  BlockingMonitor::Settings settings;
  settings.threads = threads;
  settings.maxThreads = threads + kMaxSpareThreads;
  BlockingMonitor monitor(
      settings, [this](std::chrono::nanoseconds time) { return impl_->RunOneFor(time); },
      [this] { asio::post(impl_->ioc, [] {}); });
  std::vector<std::thread> own;
  own.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) {
    own.emplace_back([this, &monitor] {
      const BlockingMonitor::Worker worker(monitor);
      impl_->Run();
    });
  }
  {
    const BlockingMonitor::Worker worker(monitor);
    impl_->Run();
  }
  for (auto& thread : own) {
    thread.join();
  }
  monitor.Stop();
}

void HttpListener::Stop() { impl_->ioc.stop(); }

std::size_t HttpListener::Drain(std::chrono::nanoseconds timeout) {
  Impl& impl = *impl_;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  if (!impl.shared.draining.exchange(true)) {
    impl.admission.Close();
    asio::post(impl.acceptor.get_executor(), [&impl] {
      error_code ignored;
      impl.acceptor.close(ignored);
      impl.acceptTimer.cancel();
    });
    for (const auto& session : impl.shared.sessions.Live()) {
      session->PostDraining();
    }
  }
  return impl.admission.WaitForNone(deadline);
}

std::size_t HttpListener::OpenConnections() const { return impl_->admission.Open(); }

}  // namespace korvel::server
