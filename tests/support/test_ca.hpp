// A private certificate authority made at test time (EC P-256, valid for an hour), and server
// certificates it signs, written as PEM files. Failures fail the test.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvel::testing {

struct CertificatePair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class TestCa {
 public:
  // Writes the authority's certificate to `dir`/ca.pem.
  explicit TestCa(const std::filesystem::path& dir);
  ~TestCa();

  const std::filesystem::path& certificate() const { return caFile_; }

  // A certificate for `altNames` (e.g. "DNS:localhost,IP:127.0.0.1") with its key, written to
  // `dir`/`stem`.pem and `dir`/`stem`.key; the common name is `stem`.
  CertificatePair Issue(const std::string& stem, const std::string& altNames);

 private:
  std::filesystem::path dir_;
  std::filesystem::path caFile_;
  EVP_PKEY* key_;
  X509* cert_;
  long serial_ = 1;
};

// A certificate in DER bytes ("" for none): what a handshake shows of it.
std::string DerOf(X509* cert);
// The certificate in a PEM file, in DER bytes.
std::string CertificateDer(const std::filesystem::path& pem);

}  // namespace korvel::testing
