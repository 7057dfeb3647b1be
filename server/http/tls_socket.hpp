// The server's side of a TLS connection: OpenSSL reads and writes the TCP socket itself, and the
// operations wait for the socket's readiness on its executor. Asio's own TLS stream stages every
// byte through two 17 KiB buffers of its own and a 34 KiB pair of memory BIOs, held by each
// connection for its whole life; here a connection between records holds only OpenSSL's
// session state (OpenSSL lets its record buffers go when idle), a few KiB.
//
// An asynchronous stream as Beast and Asio's composed operations expect (async_read_some,
// async_write_some, get_executor, next_layer). At most one operation of each direction at a
// time, all on the socket's strand; completions never run inside the call that starts them.
// Failures come as error codes: asio::error::eof for the peer's orderly close, the errno of a
// socket failure, or an OpenSSL error in Asio's SSL category. Writes never raise SIGPIPE.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace korvel::server {

// The BIO method that moves a TLS connection's bytes over its socket. One per listener; it
// must outlive every TlsSocket made with it.
class TlsSocketMethod {
 public:
  TlsSocketMethod();
  const BIO_METHOD* get() const { return method_.get(); }

 private:
  struct Free {
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
  };
  std::unique_ptr<BIO_METHOD, Free> method_;
};

class TlsSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  // Server side, with `context` (the TLS state keeps its own reference to it). Throws
  // std::bad_alloc, or boost::system::system_error when the socket cannot be made non-blocking.
  TlsSocket(tcp::socket socket, SSL_CTX* context, const TlsSocketMethod& method);

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_.get(); }

  template <typename Handler>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Handler&& handler) {
    return Run([this](std::size_t&) { return SSL_do_handshake(ssl_.get()); },
               std::forward<Handler>(handler));
  }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    const boost::asio::mutable_buffer into = FirstOf<boost::asio::mutable_buffer>(buffers);
    return Run(
        [this, into](std::size_t& done) {
          return into.size() == 0 ? 1 : SSL_read_ex(ssl_.get(), into.data(), into.size(), &done);
        },
        std::forward<Handler>(handler));
  }

  // Small pieces written together (an answer's header, body and trailer) go out as one record:
  // a record each would cross the network as segments that wait on each other's
  // acknowledgements.
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return Run(
        [this, first = FirstOf<boost::asio::const_buffer>(buffers),
         gathered = Gather(buffers)](std::size_t& done) {
          const boost::asio::const_buffer from =
              gathered.empty() ? first : boost::asio::buffer(gathered);
          return from.size() == 0 ? 1 : SSL_write_ex(ssl_.get(), from.data(), from.size(), &done);
        },
        std::forward<Handler>(handler));
  }

  // Sends the close notification; the peer's is not waited for.
  template <typename Handler>
  auto async_shutdown(Handler&& handler) {
    return Run([this](std::size_t&) { return SSL_shutdown(ssl_.get()) >= 0 ? 1 : -1; },
               [handler = std::forward<Handler>(handler)](error_code ec, std::size_t) mutable {
                 std::move(handler)(ec);
               });
  }

 private:
  struct Free {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  template <typename Buffer, typename Buffers>
  static Buffer FirstOf(const Buffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto at = boost::asio::buffer_sequence_begin(buffers); at != end; ++at) {
      const Buffer buffer(*at);
      if (buffer.size() != 0) return buffer;
    }
    return {};
  }

  // The leading pieces of `buffers` copied together while they fit one record, when there are
  // several; empty when the first alone is to be written.
  template <typename Buffers>
  static std::string Gather(const Buffers& buffers) {
    constexpr std::size_t kRecord = 16 * 1024;
    std::string gathered;
    std::size_t pieces = 0;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto at = boost::asio::buffer_sequence_begin(buffers); at != end; ++at) {
      const boost::asio::const_buffer piece(*at);
      if (piece.size() == 0) continue;
      if (gathered.size() + piece.size() > kRecord) break;
      gathered.append(static_cast<const char*>(piece.data()), piece.size());
      ++pieces;
    }
    if (pieces < 2) gathered.clear();
    return gathered;
  }

  // What an OpenSSL call's failure `error` (from SSL_get_error) means as an error code.
  static error_code ErrorOf(int error);

  // One OpenSSL call, `call(done)` (1 on success), retried each time the socket is ready for
  // what it asked for.
  template <typename Call>
  struct Operation {
    TlsSocket* tls;
    Call call;

    template <typename Self>
    void operator()(Self& self) {
      Attempt(self, true);
    }
    template <typename Self>
    void operator()(Self& self, error_code ec) {
      if (ec) {
        self.complete(ec, 0);
        return;
      }
      Attempt(self, false);
    }
    template <typename Self>
    void operator()(Self& self, error_code ec, std::size_t done) {
      self.complete(ec, done);
    }

    template <typename Self>
    void Attempt(Self& self, bool starting) {
      ERR_clear_error();
      std::size_t done = 0;
      const int result = call(done);
      error_code ec;
      if (result != 1) {
        const int error = SSL_get_error(tls->ssl_.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          tls->socket_.async_wait(
              error == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
              std::move(self));
          return;
        }
        ec = ErrorOf(error);
      }
      if (starting) {
        boost::asio::post(tls->socket_.get_executor(),
                          boost::asio::append(std::move(self), ec, done));
        return;
      }
      self.complete(ec, done);
    }
  };

  template <typename Call, typename Handler>
  auto Run(Call call, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(
        Operation<Call>{this, std::move(call)}, handler, socket_);
  }

  tcp::socket socket_;
  std::unique_ptr<SSL, Free> ssl_;
};

}  // namespace korvel::server
