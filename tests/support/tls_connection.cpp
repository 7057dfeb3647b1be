/*
 * Runs an OpenSSL client over a RawConnection's socket. The constructor connects, sets timeouts
 * and trust, then shakes hands; connected_ turns true only after the handshake, and the other
 * methods check it first, so a failed connection gives false or empty results.
 */
#include "tests/support/tls_connection.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include "tests/support/test_ca.hpp"

namespace korvel::testing {

TlsConnection::TlsConnection(std::uint16_t port, const std::filesystem::path& caFile,
                             std::chrono::seconds timeout)
    : tcp_(port), ctx_(SSL_CTX_new(TLS_client_method())) {
  if (!tcp_.connected() || ctx_ == nullptr) return;
  // Set before SSL_connect so that a silent server cannot hang the handshake either.
  const timeval limit{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
  ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return;
  // Without SSL_VERIFY_PEER a client would complete the handshake even with a certificate from
  // another authority.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  connected_ = ssl_ != nullptr && SSL_set_fd(ssl_, tcp_.fd()) == 1 && SSL_connect(ssl_) == 1;
}

TlsConnection::~TlsConnection() {
  // Runs before tcp_ is destroyed, so the socket is still open. SSL_set_fd leaves closing it to
  // tcp_, and both calls accept null after an early return.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

std::string TlsConnection::PeerCertificateDer() const {
  if (!connected_) return {};
  // The get1 form returns a reference of its own, hence the X509_free below.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  std::string bytes = DerOf(cert);
  X509_free(cert);
  return bytes;
}

bool TlsConnection::Send(std::string_view bytes) {
  std::size_t written = 0;
  return connected_ && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 &&
         written == bytes.size();
}

std::string TlsConnection::ReadSome(std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t got = 0;
  if (!connected_ || SSL_read_ex(ssl_, bytes.data(), limit, &got) != 1) return {};
  bytes.resize(got);
  return bytes;
}

bool TlsConnection::ClosedCleanly() const {
  // The flag is set when a read meets the close_notify, so read to the end before asking.
  return connected_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

std::string TlsConnection::ReadToEnd() {
  std::string all;
  for (std::string piece = ReadSome(); !piece.empty(); piece = ReadSome()) all += piece;
  return all;
}

}  // namespace korvel::testing
