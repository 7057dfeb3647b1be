// The server's certificate and private key, read from two PEM files into a TLS context that
// speaks TLS 1.2 and 1.3 only, with forward-secret AEAD cipher suites, no compression and no
// renegotiation.
//
// Loading fails with one line naming the problem (a file that cannot be read, one that is not a
// regular file, one that holds no certificate or key, a key that does not belong to the
// certificate). Loading never waits on a file: a FIFO or a device at either path is refused. Reload
// reads the same two files again: on success new connections get the new pair, while connections
// already open keep the context they started with (each holds its own reference); on failure the
// pair in force stays. Current and Reload may be called from any thread.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace korvel::server {

// The certificate pair's files as the operator named them ("tls_cert", "tls_key"); empty: unset.
struct TlsSettings {
  std::string certPath{};
  std::string keyPath{};
};

class TlsCredentials {
 public:
  // Reads the pair at `certPath` (the certificate first, then any intermediates) and `keyPath`.
  static std::expected<std::unique_ptr<TlsCredentials>, std::string> Load(std::string certPath,
                                                                          std::string keyPath);

  // Reads both files again; the error says why the old pair stays.
  std::expected<void, std::string> Reload();

  // The context for a connection accepted now.
  std::shared_ptr<SSL_CTX> Current() const;

 private:
  TlsCredentials(std::string certPath, std::string keyPath, std::shared_ptr<SSL_CTX> context);

  const std::string certPath_;
  const std::string keyPath_;
  mutable std::mutex mutex_;
  std::shared_ptr<SSL_CTX> context_;
};

// The credentials the settings ask for: none when neither file is named; an error when only one
// of them is, or when the pair cannot be loaded.
std::expected<std::unique_ptr<TlsCredentials>, std::string> TlsCredentialsOf(
    const TlsSettings& settings);

}  // namespace korvel::server
