/*
 * Builds a self-signed authority with OpenSSL, then signs server certificates with its key. Both
 * kinds are created, given their names and extensions, signed and written, in that order, because
 * the signature covers all that was set before it. Issue relies on the certificate and key the
 * constructor made, and the shared serial counter gives each certificate its own number. DerOf and
 * CertificateDer turn certificates into bytes that can be compared.
 */
#include "tests/support/test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace korvel::testing {
namespace {

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// The context names subject and issuer because values such as "hash" and "keyid" are worked out
// from those certificates. X509_add_ext stores a copy, so `ext` is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, not yet signed.
X509* NewCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting a minute in the past tolerates a slightly slow clock on the verifying side.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

// Either pointer may be null to leave that part out. A failed assertion returns from this helper
// only; the caller goes on.
void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  File file(std::fopen(path.c_str(), "w"));
  ASSERT_TRUE(file) << path;
  if (cert != nullptr) {
    ASSERT_EQ(PEM_write_X509(file.get(), cert), 1);
  }
  if (key != nullptr) {
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    ASSERT_EQ(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
}

}  // namespace

TestCa::TestCa(const std::filesystem::path& dir)
    : dir_(dir), caFile_(dir / "ca.pem"), key_(EVP_EC_gen("P-256")), cert_(nullptr) {
  EXPECT_NE(key_, nullptr);
  cert_ = NewCertificate(key_, "korvel test authority", serial_++);
  // Issuer and subject are the same name, as a self-signed root needs.
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  AddExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue's "keyid" extension copies this identifier, so the authority must have it.
  AddExtension(cert_, cert_, NID_subject_key_identifier, "hash");
  EXPECT_GT(X509_sign(cert_, key_, EVP_sha256()), 0);
  WritePem(caFile_, cert_, nullptr);
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

CertificatePair TestCa::Issue(const std::string& stem, const std::string& altNames) {
  const CertificatePair pair{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  EXPECT_NE(key, nullptr);
  X509* cert = NewCertificate(key, stem, serial_++);
  X509_set_issuer_name(cert, X509_get_subject_name(cert_));
  AddExtension(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, cert_, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, cert_, NID_authority_key_identifier, "keyid");
  AddExtension(cert, cert_, NID_subject_alt_name, altNames.c_str());
  // Signed with the authority's key_, not the new `key`, so that it verifies against ca.pem.
  EXPECT_GT(X509_sign(cert, key_, EVP_sha256()), 0);
  WritePem(pair.cert, cert, nullptr);
  WritePem(pair.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

std::string DerOf(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller must release it
  // with OPENSSL_free.
  const int length = cert != nullptr ? i2d_X509(cert, &der) : 0;
  std::string bytes = length > 0 ? std::string(reinterpret_cast<char*>(der), length) : "";
  OPENSSL_free(der);
  return bytes;
}

std::string CertificateDer(const std::filesystem::path& pem) {
  File file(std::fopen(pem.c_str(), "r"));
  if (!file) return {};
  // Yields null when the file holds no readable certificate, which DerOf turns into "".
  X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  std::string bytes = DerOf(cert);
  X509_free(cert);
  return bytes;
}

}  // namespace korvel::testing
