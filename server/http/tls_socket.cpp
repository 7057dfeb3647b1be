#include "server/http/tls_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace korvel::server {
namespace {

int SocketOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

// Each call moves what the socket takes or has; "try again" is reported as OpenSSL expects,
// and the connection's operation then waits for readiness.
int Write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(SocketOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(sent);
}

int Read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(SocketOf(bio), data, static_cast<std::size_t>(size), 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(got);
}

long Control(BIO*, int command, long, void*) {
  // Nothing is buffered here: a flush has nothing to do, and nothing else is offered.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int Create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

TlsSocketMethod::TlsSocketMethod()
    : method_(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvel socket")) {
  if (!method_ || BIO_meth_set_write(method_.get(), Write) != 1 ||
      BIO_meth_set_read(method_.get(), Read) != 1 ||
      BIO_meth_set_ctrl(method_.get(), Control) != 1 ||
      BIO_meth_set_create(method_.get(), Create) != 1) {
    throw std::bad_alloc();
  }
}

TlsSocket::TlsSocket(tcp::socket socket, SSL_CTX* context, const TlsSocketMethod& method)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  if (!ssl_) throw std::bad_alloc();
  socket_.non_blocking(true);
  BIO* bio = BIO_new(method.get());
  if (bio == nullptr) throw std::bad_alloc();
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_accept_state(ssl_.get());
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

boost::system::error_code TlsSocket::ErrorOf(int error) {
  if (error == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
  if (const unsigned long queued = ERR_get_error(); queued != 0) {
    return {static_cast<int>(queued), boost::asio::error::get_ssl_category()};
  }
  if (error == SSL_ERROR_SYSCALL && errno != 0) {
    return {errno, boost::system::system_category()};
  }
  // The peer went without closing the TLS session first.
  return boost::asio::ssl::error::stream_truncated;
}

}  // namespace korvel::server
