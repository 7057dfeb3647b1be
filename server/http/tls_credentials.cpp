#include "server/http/tls_credentials.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include "base/file_descriptor.hpp"

namespace korvel::server {
namespace {

// A certificate chain or a key is a few KiB; anything far larger is the wrong file.
constexpr std::size_t kMaxPemSize = 1024 * 1024;

// TLS 1.2 suites with forward secrecy and an AEAD cipher; TLS 1.3 has only such suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The library's reason for its last failure, and a clean queue for whoever comes next.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// An encrypted key would make the library ask for a pass phrase on the terminal.
int NoPassPhrase(char*, int, int, void*) { return -1; }

// The bytes of the regular file at `path`. A FIFO or a device put in its place is refused
// without a wait: opening or reading one could hold the signal thread that reloads the pair.
std::expected<std::string, std::string> ReadRegularFile(const std::string& path,
                                                        const std::string& what) {
  const auto cannotRead = [&](int error) {
    return std::unexpected("TLS: cannot read the " + what + " " + path + ": " +
                           std::system_category().message(error));
  };
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.IsOpen()) return cannotRead(errno);
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return cannotRead(errno);
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected("TLS: the " + what + " " + path + " is not a regular file");
  }
  std::string text(kMaxPemSize + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const auto got =
        base::ReadSome(file.Get(), std::as_writable_bytes(std::span(text).subspan(filled)));
    if (!got) return cannotRead(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  if (filled > kMaxPemSize) {
    return std::unexpected("TLS: the " + what + " " + path + " is larger than 1 MiB");
  }
  text.resize(filled);
  return text;
}

std::expected<Bio, std::string> ReadPem(const std::string& path, const char* what) {
  auto text = ReadRegularFile(path, what);
  if (!text) return std::unexpected(std::move(text.error()));
  // The BIO copies the bytes: the text may go.
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), text->data(), static_cast<int>(text->size())) !=
                  static_cast<int>(text->size())) {
    return std::unexpected("TLS: out of memory reading " + path);
  }
  return bio;
}

std::expected<void, std::string> UseCertificateChain(SSL_CTX* ctx, const std::string& path) {
  auto bio = ReadPem(path, "certificate file");
  if (!bio) return std::unexpected(std::move(bio.error()));
  std::unique_ptr<X509, X509Free> leaf(
      PEM_read_bio_X509_AUX(bio->get(), nullptr, NoPassPhrase, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return std::unexpected("TLS: no PEM certificate in " + path);
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return std::unexpected("TLS: the certificate in " + path +
                           " is not usable: " + OpenSslReason());
  }
  // Whatever follows the server's own certificate is its chain towards the root.
  while (X509* next = PEM_read_bio_X509(bio->get(), nullptr, NoPassPhrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return std::unexpected("TLS: a chain certificate in " + path +
                             " is not usable: " + OpenSslReason());
    }
  }
  ERR_clear_error();  // the end of the file reads as a failure
  return {};
}

std::expected<void, std::string> UsePrivateKey(SSL_CTX* ctx, const std::string& path) {
  auto bio = ReadPem(path, "key file");
  if (!bio) return std::unexpected(std::move(bio.error()));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio->get(), nullptr, NoPassPhrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return std::unexpected("TLS: no unencrypted PEM private key in " + path);
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return std::unexpected("TLS: the key in " + path + " does not match the certificate");
  }
  return {};
}

std::expected<std::shared_ptr<SSL_CTX>, std::string> MakeContext(const std::string& certPath,
                                                                 const std::string& keyPath) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected("TLS: cannot make a context: " + OpenSslReason());
  SSL_CTX* raw = ctx.get();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  // An idle connection gives its record buffers back: thousands of them stay small.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(raw, kTls12Ciphers) != 1) {
    return std::unexpected("TLS: cipher suites refused: " + OpenSslReason());
  }
  if (auto cert = UseCertificateChain(raw, certPath); !cert) {
    return std::unexpected(std::move(cert.error()));
  }
  if (auto key = UsePrivateKey(raw, keyPath); !key) return std::unexpected(std::move(key.error()));
  return ctx;
}

}  // namespace

TlsCredentials::TlsCredentials(std::string certPath, std::string keyPath,
                               std::shared_ptr<SSL_CTX> context)
    : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)), context_(std::move(context)) {}

std::expected<std::unique_ptr<TlsCredentials>, std::string> TlsCredentials::Load(
    std::string certPath, std::string keyPath) {
  auto context = MakeContext(certPath, keyPath);
  if (!context) return std::unexpected(std::move(context.error()));
  return std::unique_ptr<TlsCredentials>(
      new TlsCredentials(std::move(certPath), std::move(keyPath), std::move(*context)));
}

std::expected<void, std::string> TlsCredentials::Reload() {
  auto context = MakeContext(certPath_, keyPath_);
  if (!context) return std::unexpected(std::move(context.error()));
  const std::lock_guard lock(mutex_);
  context_ = std::move(*context);  // the old one lives on in the connections that use it
  return {};
}

std::shared_ptr<SSL_CTX> TlsCredentials::Current() const {
  const std::lock_guard lock(mutex_);
  return context_;
}

std::expected<std::unique_ptr<TlsCredentials>, std::string> TlsCredentialsOf(
    const TlsSettings& settings) {
  if (settings.certPath.empty() && settings.keyPath.empty()) return nullptr;
  if (settings.keyPath.empty())
    return std::unexpected("TLS: \"tls_cert\" is set but \"tls_key\" is not");
  if (settings.certPath.empty())
    return std::unexpected("TLS: \"tls_key\" is set but \"tls_cert\" is not");
  return TlsCredentials::Load(settings.certPath, settings.keyPath);
}

}  // namespace korvel::server
