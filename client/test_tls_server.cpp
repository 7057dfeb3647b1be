/*
 * Answers each TLS connection on loopback with one fixed HTTP response, whatever was requested.
 * The constructors load a certificate, either made on the spot or read from a pair of files, and
 * then accept connections; each one goes through handshake, request head, answer and shutdown. A
 * certificate that cannot be loaded fails the test, but the object is still built.
 */
#include "client/test_tls_server.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace korvel::client::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A self-signed certificate for the address 127.0.0.1, valid for an hour.
bool MakeSelfSigned(SSL_CTX* ctx) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!key || !cert) return false;
  // Versions count from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts a minute in the past, so a small clock difference does not make the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The entry has to be of type IP: clients that connect to an address do not match it against DNS
  // names.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  if (san == nullptr) return false;
  // Adds a copy, so san is still ours to free.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, hence the test for more than 0.
  return X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 &&
         SSL_CTX_use_certificate(ctx, cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
}

}  // namespace

TlsTestServer::TlsTestServer()
    : ctx_(SSL_CTX_new(TLS_server_method())),
      answer_(
          "HTTP/1.1 200 OK\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
          "0f8e4a7c-1b2d-4e3f-9a5b-6c7d8e9fa0b1"),
      certified_(ctx_ && MakeSelfSigned(ctx_.get())),
      acceptor_([this](int fd) { HandleConnection(fd); }) {
  EXPECT_TRUE(certified_) << "cannot make a self-signed certificate";
}

// `answer` is sent as raw bytes, so it must bring its own status line and headers.
TlsTestServer::TlsTestServer(const korvel::testing::CertificatePair& pair, std::string answer)
    : ctx_(SSL_CTX_new(TLS_server_method())),
      answer_(std::move(answer)),
      certified_(ctx_ && SSL_CTX_use_certificate_chain_file(ctx_.get(), pair.cert.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(ctx_.get(), pair.key.c_str(), SSL_FILETYPE_PEM) == 1),
      acceptor_([this](int fd) { HandleConnection(fd); }) {
  EXPECT_TRUE(certified_) << "cannot use the certificate pair";
}

std::string TlsTestServer::url() const {
  return "https://127.0.0.1:" + std::to_string(acceptor_.port());
}

void TlsTestServer::HandleConnection(int fd) {
  // The OpenSSL calls below block; without these limits a silent client would hold this connection
  // for good.
  const timeval timeout{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    return;  // the client refused the certificate
  }
  std::string head;
  char buffer[4096];
  // Searches everything read so far, so a blank line split between two reads is still found. A
  // request body is not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  SSL_write(ssl.get(), answer_.data(), static_cast<int>(answer_.size()));
  // Sends the TLS close notice, by which the client can tell a finished answer from a cut one.
  SSL_shutdown(ssl.get());
}

}  // namespace korvel::client::testing
