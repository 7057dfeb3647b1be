// A TLS server on 127.0.0.1 (port 0) for the client's tests that answers every request with the
// same raw bytes and closes the connection. By default its certificate is one nobody trusts: a
// fresh self-signed one for 127.0.0.1, made in memory when the server starts, and should a
// client complete the handshake anyway, the answer is 200 with a drop ID, so that a client that
// does not verify is seen to succeed. Or it is given a pair from a test authority the client
// trusts. One connection at a time; each wait is bounded.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "client/test_http_server.hpp"
#include "tests/support/test_ca.hpp"

namespace korvel::client::testing {

class TlsTestServer {
 public:
  TlsTestServer();
  TlsTestServer(const korvel::testing::CertificatePair& pair, std::string answer);

  std::string url() const;  // "https://127.0.0.1:PORT"
  int connections() const { return acceptor_.connections(); }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  void HandleConnection(int fd);

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::string answer_;
  bool certified_;
  LoopbackAcceptor acceptor_;  // last: its thread uses the context
};

}  // namespace korvel::client::testing
