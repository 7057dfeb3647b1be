// A TLS server on 127.0.0.1 (port 0) for the client's tests, with a certificate nobody trusts: a
// fresh self-signed one for 127.0.0.1, made in memory when the server starts. Should a client
// complete the handshake anyway, every request is answered 200 with a drop ID, so that a client
// that does not verify is seen to succeed. One connection at a time; each wait is bounded.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "client/test_http_server.hpp"

namespace korvel::client::testing {

class UntrustedTlsServer {
 public:
  UntrustedTlsServer();

  std::string url() const;  // "https://127.0.0.1:PORT"
  int connections() const { return acceptor_.connections(); }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  void HandleConnection(int fd);

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  bool certified_;
  LoopbackAcceptor acceptor_;  // last: its thread uses the context
};

}  // namespace korvel::client::testing
