// A blocking TLS client connection to 127.0.0.1 for tests that need to hold a connection open
// or look at the certificate a server shows. It trusts only the given authority and checks no
// name. Every read and write gives up after the timeout.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/raw_http.hpp"

namespace korvel::testing {

class TlsConnection {
 public:
  TlsConnection(std::uint16_t port, const std::filesystem::path& caFile,
                std::chrono::seconds timeout = std::chrono::seconds(10));
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The handshake succeeded, with a certificate from the authority.
  bool connected() const { return connected_; }
  // The server's certificate in DER bytes, or "".
  std::string PeerCertificateDer() const;
  bool Send(std::string_view bytes);
  // Up to `limit` bytes as they arrive; "" at the end of the stream or on failure.
  std::string ReadSome(std::size_t limit = 16384);
  // Everything up to the end of the stream (or a failure).
  std::string ReadToEnd();
  // The server announced the end (close_notify) rather than just closing the socket.
  bool ClosedCleanly() const;

 private:
  RawConnection tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

}  // namespace korvel::testing
