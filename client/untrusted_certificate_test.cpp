// The client against a TLS server whose certificate it has no reason to trust: verification is
// always on, so both commands stop at the handshake with the certificate error.
#include <gtest/gtest.h>

#include <sstream>

#include "client/curl_transport.hpp"
#include "client/get.hpp"
#include "client/send.hpp"
#include "client/test_tls_server.hpp"
#include "crypto/cipher.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::client {
namespace {

const char kCause[] = "SSL certificate problem: self-signed certificate";

std::string NoEnv(const char*) { return {}; }

TEST(UntrustedCertificateTest, SendAndGetStopAtTheCertificate) {
  testing::TlsTestServer server;
  CurlTransport transport({}, NoEnv);
  korvel::testing::TempDir dir;
  korvel::testing::WriteFile(dir / "a.txt", "secret");

  std::ostringstream sendOut;
  std::ostringstream err;
  const SendRequest request{.files = {(dir / "a.txt").string()}, .text = {}, .expire = {}};
  EXPECT_EQ(Send(server.url(), request, sendOut, err, transport), 1);
  EXPECT_TRUE(sendOut.str().ends_with("\nConnection error: Post \"" + server.url() +
                                      "/upload\": " + kCause + "\n"))
      << sendOut.str();

  const auto key = crypto::GenerateKey();
  ASSERT_TRUE(key);
  const std::string id = "0f8e4a7c-1b2d-4e3f-9a5b-6c7d8e9fa0b1";
  std::ostringstream getOut;
  EXPECT_EQ(
      Get(server.url(), id, crypto::EncodeKeyText(*key), getOut, false, err, transport, dir.path()),
      1);
  EXPECT_EQ(getOut.str(), "Connecting to Dead Drop...\nConnection error: Get \"" + server.url() +
                              "/download/" + id + "\": " + kCause + "\n");
  const std::string hint =
      "If the server's certificate comes from a private authority, name its certificate in "
      "SSL_CERT_FILE.\n";
  EXPECT_EQ(err.str(), hint + hint);  // below the failure of each

  const auto failed = transport.Get(server.url() + "/download/" + id, {},
                                    {.onHead = [](const Response&) { return true; },
                                     .onData = [](std::string_view) { return true; }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TransportErrorKind::kTls);
  EXPECT_EQ(server.connections(), 3);  // each reached the server: the certificate stopped it
}

}  // namespace
}  // namespace korvel::client
