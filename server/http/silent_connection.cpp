/*
 * Holds an accepted socket until it turns readable, then moves it with its ticket and accept time
 * into a TLS session. Wait runs a timer against a read wait that consumes no bytes, and the first
 * to complete leads to Close or OnSpoken. Pending handlers share ownership, so a shared pointer
 * must own the object before Start.
 */
#include "server/http/silent_connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <utility>

#include "server/http/connection_deadline.hpp"
#include "server/http/session.hpp"
#include "server/http/tls_socket.hpp"

namespace korvel::server {

namespace asio = boost::asio;
using boost::system::error_code;

SilentConnection::SilentConnection(asio::ip::tcp::socket socket, Admission::Ticket ticket,
                                   const ListenerContext& context)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      ticket_(std::move(ticket)),
      context_(context),
      accepted_(std::chrono::steady_clock::now()),
      listing_(context.sessions) {}

void SilentConnection::Start() {
  listing_.Add(weak_from_this());
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->Wait(); });
  // Checked after listing: a drain flagged before Add is seen here, and a later one can find the
  // entry.
  if (context_.draining) PostDraining();
}

void SilentConnection::PostDraining() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void SilentConnection::Wait() {
  timer_.expires_at(accepted_ + context_.limits.headerTimeout);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    // A timer that expired just before cancel still arrives without an error; the moved or closed
    // socket gives it away.
    if (ec || !self->socket_.is_open()) return;
    self->context_.floods.headerTimeout.Log(kHeaderTimeoutLine);
    self->Close();
  });
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](error_code ec) { self->OnSpoken(ec); });
}

void SilentConnection::OnSpoken(error_code ec) {
  timer_.cancel();
  // Readable with nothing to read is the client's close: no TLS state for that.
  error_code ignored;
  // A failed available() also yields 0 and closes.
  if (ec || !socket_.is_open() || context_.draining || socket_.available(ignored) == 0) {
    Close();
    return;
  }
  try {
    StartSession(TlsSocket(std::move(socket_), context_.tls->Current().get(), *context_.tlsMethod),
                 std::move(ticket_), context_, accepted_);
  } catch (const std::exception& e) {
    context_.log.Log(std::string("http: connection dropped: ") + e.what());
  }
}

void SilentConnection::Close() {
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  // Given back now, as pending handlers may keep this object for a while.
  ticket_.Release();
}

}  // namespace korvel::server
