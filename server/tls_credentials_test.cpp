/*
 * Checks how a certificate and key pair is loaded from files, chosen from the configuration and
 * replaced while in use. A fixture issues two pairs for the same host name from one test CA, so a
 * pair can be mismatched or swapped with files that are each valid alone. Failures are compared by
 * their whole message, successes by the DER bytes of the certificate the current context would
 * show.
 */
#include "server/tls_credentials.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace korvel::server {
namespace {

using korvel::testing::CertificateDer;
using korvel::testing::TempDir;
using korvel::testing::TestCa;
using korvel::testing::WriteFile;

// The certificate a context would show, in DER bytes.
std::string ShownCertificate(SSL_CTX* ctx) { return testing::DerOf(SSL_CTX_get0_certificate(ctx)); }

// An empty string stands for a setting that was not given, which is how the one-sided cases are
// built.
Config WithPair(std::string cert, std::string key) {
  Config config;
  config.TlsCert = std::move(cert);
  config.TlsKey = std::move(key);
  return config;
}

class TlsCredentialsTest : public ::testing::Test {
 protected:
  // Declaration order matters: the CA is built from the directory's path and then issues both
  // pairs, so each member needs those above it.
  TempDir dir_;
  TestCa ca_{dir_.path()};
  testing::CertificatePair first_ = ca_.Issue("first", "DNS:localhost");
  testing::CertificatePair second_ = ca_.Issue("second", "DNS:localhost");
};

TEST_F(TlsCredentialsTest, RefusesAPairItCannotUseWithOneLineNamingTheProblem) {
  WriteFile(dir_ / "garbage.pem", "not a pem file\n");
  const std::string missing = (dir_ / "missing.pem").string();
  const std::string garbage = (dir_ / "garbage.pem").string();
  struct Case {
    std::string cert;
    std::string key;
    std::string error;
  } const cases[] = {
      {missing, first_.key,
       "TLS: cannot read the certificate file " + missing + ": No such file or directory"},
      {first_.cert, missing,
       "TLS: cannot read the key file " + missing + ": No such file or directory"},
      {dir_.path().string(), first_.key,
       "TLS: cannot read the certificate file " + dir_.path().string() + ": Is a directory"},
      {garbage, first_.key, "TLS: no PEM certificate in " + garbage},
      {first_.key.string(), first_.key, "TLS: no PEM certificate in " + first_.key.string()},
      {first_.cert, first_.cert.string(),
       "TLS: no unencrypted PEM private key in " + first_.cert.string()},
      {first_.cert, second_.key,
       "TLS: the key in " + second_.key.string() + " does not match the certificate"},
  };
  // The first pair that loads by mistake ends the test, since error() may only be read from a
  // failed result.
  for (const Case& c : cases) {
    const auto loaded = TlsCredentials::Load(c.cert, c.key);
    ASSERT_FALSE(loaded) << c.cert << " " << c.key;
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST_F(TlsCredentialsTest, TheConfigurationNeedsBothFilesOrNeither) {
  const auto none = TlsCredentialsOf(Config{});
  ASSERT_TRUE(none);
  // Success holding a null pointer means that no TLS was configured, as distinct from a failure.
  EXPECT_EQ(*none, nullptr);

  const auto certOnly = TlsCredentialsOf(WithPair(first_.cert, ""));
  ASSERT_FALSE(certOnly);
  EXPECT_EQ(certOnly.error(), "TLS: \"tls_cert\" is set but \"tls_key\" is not");
  const auto keyOnly = TlsCredentialsOf(WithPair("", first_.key));
  ASSERT_FALSE(keyOnly);
  EXPECT_EQ(keyOnly.error(), "TLS: \"tls_key\" is set but \"tls_cert\" is not");

  const auto both = TlsCredentialsOf(WithPair(first_.cert, first_.key));
  ASSERT_TRUE(both) << both.error();
  ASSERT_NE(*both, nullptr);
  EXPECT_EQ(ShownCertificate((*both)->Current().get()), CertificateDer(first_.cert));
}

TEST_F(TlsCredentialsTest, ReloadTakesTheNewPairOrKeepsTheOld) {
  // Reload reads the same paths again, so the test overwrites copies; the issued files stay intact
  // as the reference for the comparisons below.
  const auto cert = dir_ / "live.pem";
  const auto key = dir_ / "live.key";
  std::filesystem::copy_file(first_.cert, cert);
  std::filesystem::copy_file(first_.key, key);
  auto loaded = TlsCredentials::Load(cert, key);
  ASSERT_TRUE(loaded) << loaded.error();
  TlsCredentials& tls = **loaded;
  // Held across the reload to show that swapping pairs does not alter a context already handed
  // out.
  const auto before = tls.Current();

  // Replaced files: new connections get the new pair; a holder of the old context keeps it.
  std::filesystem::copy_file(second_.cert, cert, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(second_.key, key, std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(tls.Reload());
  EXPECT_EQ(ShownCertificate(tls.Current().get()), CertificateDer(second_.cert));
  EXPECT_EQ(ShownCertificate(before.get()), CertificateDer(first_.cert));

  // Half replaced, the pair no longer matches: the one in force stays.
  const auto inForce = tls.Current();
  // Only the certificate goes back to the first pair; the key file still holds the second's.
  std::filesystem::copy_file(first_.cert, cert, std::filesystem::copy_options::overwrite_existing);
  const auto failed = tls.Reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "TLS: the key in " + key.string() + " does not match the certificate");
  // Compares the handles, not the certificates, so even an equal context built anew would fail
  // here.
  EXPECT_EQ(tls.Current(), inForce);
}

}  // namespace
}  // namespace korvel::server
