/*
 * Checks loading, reloading and refusal of a certificate pair against real files in a temporary
 * directory, down to the exact error text. The fixture issues two pairs; tests that disturb files
 * work on copies at cert_ and key_, so the issued files stay intact as replacements and as
 * expected values. Which pair is in force is read from the certificate's DER bytes, and that a
 * failed Reload changed nothing from the context pointer staying the same.
 */
#include "server/http/tls_credentials.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace korvel::server {
namespace {

using korvel::testing::CertificateDer;
using korvel::testing::TempDir;
using korvel::testing::TestCa;
using korvel::testing::WriteFile;
using namespace std::chrono_literals;

// The certificate a context would show, in DER bytes.
std::string ShownCertificate(SSL_CTX* ctx) { return testing::DerOf(SSL_CTX_get0_certificate(ctx)); }

TlsSettings WithPair(std::string cert, std::string key) {
  return {.certPath = std::move(cert), .keyPath = std::move(key)};
}

class TlsCredentialsTest : public ::testing::Test {
 protected:
  // Declared first because ca_, cert_ and key_ are initialised from it, in declaration order.
  TempDir dir_;
  TestCa ca_{dir_.path()};
  testing::CertificatePair first_ = ca_.Issue("first", "DNS:localhost");
  testing::CertificatePair second_ = ca_.Issue("second", "DNS:localhost");

  // The first pair, copied where a test may replace it, and loaded from there.
  std::unique_ptr<TlsCredentials> LoadLive() {
    // Without an overwrite option copy_file throws if the target exists, so this can run once per
    // fixture.
    std::filesystem::copy_file(first_.cert, cert_);
    std::filesystem::copy_file(first_.key, key_);
    auto loaded = TlsCredentials::Load(cert_, key_);
    // The streamed error() is evaluated on failure alone, as it must be: an expected that holds a
    // value has no error to read. ASSERT_TRUE cannot be used in a function that returns a value,
    // so callers check for null.
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : nullptr;
  }

  std::filesystem::path cert_ = dir_ / "live.pem";
  std::filesystem::path key_ = dir_ / "live.key";
};

// The rows follow the order of the checks in loading: open, file type, PEM content, then key
// against certificate. A directory and the devices open without error, so it is the type check
// that refuses them; otherwise /dev/null would read as an empty file and /dev/zero as one over the
// size limit.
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
       "TLS: the certificate file " + dir_.path().string() + " is not a regular file"},
      {"/dev/zero", first_.key, "TLS: the certificate file /dev/zero is not a regular file"},
      {first_.cert, "/dev/null", "TLS: the key file /dev/null is not a regular file"},
      {garbage, first_.key, "TLS: no PEM certificate in " + garbage},
      {first_.key.string(), first_.key, "TLS: no PEM certificate in " + first_.key.string()},
      {first_.cert, first_.cert.string(),
       "TLS: no unencrypted PEM private key in " + first_.cert.string()},
      {first_.cert, second_.key,
       "TLS: the key in " + second_.key.string() + " does not match the certificate"},
  };
  for (const Case& c : cases) {
    const auto loaded = TlsCredentials::Load(c.cert, c.key);
    ASSERT_FALSE(loaded) << c.cert << " " << c.key;
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST_F(TlsCredentialsTest, TheConfigurationNeedsBothFilesOrNeither) {
  // Success holding a null pointer means TLS was not asked for, so the outer result and the
  // pointer are checked separately.
  const auto none = TlsCredentialsOf(TlsSettings{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  // The file named here is a good one, so the error can come from the empty setting alone.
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
  const auto loaded = LoadLive();
  ASSERT_NE(loaded, nullptr);
  TlsCredentials& tls = *loaded;
  const auto& cert = cert_;
  const auto& key = key_;
  // Stands in for an open connection: this reference keeps the first context alive after Reload
  // replaces it.
  const auto before = tls.Current();

  // Replaced files: new connections get the new pair; a holder of the old context keeps it.
  std::filesystem::copy_file(second_.cert, cert, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(second_.key, key, std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(tls.Reload());
  EXPECT_EQ(ShownCertificate(tls.Current().get()), CertificateDer(second_.cert));
  EXPECT_EQ(ShownCertificate(before.get()), CertificateDer(first_.cert));

  // Half replaced, the pair no longer matches: the one in force stays.
  const auto inForce = tls.Current();
  // cert_ now holds the first certificate while key_ still holds the second key. The certificate
  // loads first and is accepted, so the error names the key.
  std::filesystem::copy_file(first_.cert, cert, std::filesystem::copy_options::overwrite_existing);
  const auto failed = tls.Reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "TLS: the key in " + key.string() + " does not match the certificate");
  // Each Reload builds a new context, so equal pointers prove that none was stored.
  EXPECT_EQ(tls.Current(), inForce);
}

// A FIFO at either path would hold whoever opens it until a writer comes: the signal thread,
// on a reload. It is refused at once instead, and a reload keeps the pair in force.
TEST_F(TlsCredentialsTest, AFifoInPlaceOfEitherFileIsRefusedWithoutWaiting) {
  const auto loaded = LoadLive();
  ASSERT_NE(loaded, nullptr);
  TlsCredentials& tls = *loaded;
  const auto inForce = tls.Current();

  for (const auto& fifo : {cert_, key_}) {
    SCOPED_TRACE(fifo.string());
    const auto kept = dir_ / "kept";
    // Moved aside and put back on each pass, so one path is broken at a time; with the certificate
    // still a FIFO, the key would never be reached.
    std::filesystem::rename(fifo, kept);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs on its own thread so that the wait can be bounded; a reload that returns promptly does
    // not use up the five seconds.
    auto reload = std::async(std::launch::async, [&] { return tls.Reload(); });
    if (reload.wait_for(5s) != std::future_status::ready) {
      // Let the blocked open go, so the test ends and says why.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the reload waited on the FIFO";
    }
    // Waits for the thread to end, which is why a blocked open has to be released first.
    const auto failed = reload.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "TLS: the " + std::string(fifo == cert_ ? "certificate" : "key") +
                                  " file " + fifo.string() + " is not a regular file");
    EXPECT_EQ(tls.Current(), inForce);
    std::filesystem::remove(fifo);
    std::filesystem::rename(kept, fifo);
  }
  EXPECT_TRUE(tls.Reload());
}

}  // namespace
}  // namespace korvel::server
