// The drop service over TLS, in-process: whole exchanges through the TLS stream, both ways of
// closing, bodies streamed in pieces, the handshake's time limit and a reload while a
// connection is open.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "server/app/service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tls_connection.hpp"

namespace korvel::server {
namespace {

using korvel::testing::CertificateDer;
using korvel::testing::ParseResponse;
using korvel::testing::RawConnection;
using korvel::testing::TempDir;
using korvel::testing::TlsConnection;
using namespace std::chrono_literals;

// `length` bytes with no short period, so a misplaced piece shows.
std::string Pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7919) >> 8);
  return bytes;
}

std::string Upload(std::string_view body) {
  return "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// In HTTP/1.0 a long body ends with the connection: only the TLS close says it is whole.
std::string Download(std::string_view id, std::string_view version = "HTTP/1.1") {
  return "GET /download/" + std::string(id) + " " + std::string(version) +
         "\r\nHost: t\r\nConnection: close\r\n\r\n";
}

// A service on a port of its own with the pair in live.pem and live.key (first issued as
// "first"), serving on a thread of its own until the test ends.
class TlsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(first_.cert, cert_);
    std::filesystem::copy_file(first_.key, key_);
    std::filesystem::create_directory(dir_ / "uploads");
    auto tls = TlsCredentials::Load(cert_, key_);
    ASSERT_TRUE(tls) << tls.error();
    auto service = Service::Open(Config{"0", (dir_ / "uploads").string(), 8 << 20, "1h"},
                                 {.retention = 1h, .interval = 1h}, log_, {.headerTimeout = 300ms},
                                 std::move(*tls));
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
    serving_ = std::thread([this] { service_->Serve(); });
  }

  void TearDown() override {
    if (!service_) return;
    service_->Stop();
    serving_.join();
  }

  std::uint16_t port() const { return service_->port(); }

  // One request on a fresh connection, read until the server closes it.
  std::optional<testing::HttpResponse> Exchange(std::string_view request) {
    TlsConnection connection(port(), ca_.certificate());
    if (!connection.connected() || !connection.Send(request)) return std::nullopt;
    const std::string answer = connection.ReadToEnd();
    EXPECT_TRUE(connection.ClosedCleanly());
    return ParseResponse(answer);
  }

  TempDir dir_;
  testing::TestCa ca_{dir_.path()};
  testing::CertificatePair first_ = ca_.Issue("first", "IP:127.0.0.1");
  std::filesystem::path cert_ = dir_ / "live.pem";
  std::filesystem::path key_ = dir_ / "live.key";
  testing::LogCapture logFile_;
  Logger log_{logFile_.fd()};
  std::unique_ptr<Service> service_;
  std::thread serving_;
};

TEST_F(TlsServiceTest, StoresAndServesSmallAndStreamedDrops) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{3 << 20}}) {
    const std::string body = Pattern(size);
    const auto stored = Exchange(Upload(body));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    const auto served = Exchange(Download(stored->body, size > 2048 ? "HTTP/1.0" : "HTTP/1.1"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body.size(), size);
    EXPECT_TRUE(served->body == body) << "size " << size;
  }
}

TEST_F(TlsServiceTest, ARefusedUploadIsAnsweredAndClosedOverTls) {
  // Over the limit while the body still comes: the answer arrives before the close.
  TlsConnection connection(port(), ca_.certificate());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(
      connection.Send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string piece = Pattern(1 << 20);
  std::string chunked = "100000\r\n" + piece + "\r\n";

  for (int i = 0; i < 9; ++i) {
    if (!connection.Send(chunked)) break;
  }
  const std::string answer = connection.ReadToEnd();
  EXPECT_TRUE(connection.ClosedCleanly());
  const auto refused = ParseResponse(answer);
  ASSERT_TRUE(refused) << answer;
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "File too large\n");
}

TEST_F(TlsServiceTest, PlainHttpAndSilenceGetNoAnswer) {
  RawConnection plain(port());
  ASSERT_TRUE(plain.Send("GET /download/x HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(plain.ReadUntilClosed(), "");

  // The handshake is part of the header's time.
  RawConnection silent(port());
  EXPECT_TRUE(silent.PeerClosed(5000ms));
  EXPECT_TRUE(testing::Eventually([&] {
    return logFile_.Messages().find(
               "http: connection closed: no complete request header within header_timeout\n") !=
           std::string::npos;
  }));
}

TEST_F(TlsServiceTest, AReloadServesNewConnectionsWhileAnOpenOneCarriesOn) {
  const std::string body = Pattern(6 << 20);
  const auto stored = Exchange(Upload(body));
  ASSERT_TRUE(stored && stored->status == 200);

  TlsConnection downloading(port(), ca_.certificate());
  ASSERT_TRUE(downloading.connected());
  ASSERT_TRUE(downloading.Send(Download(stored->body)));
  std::string received = downloading.ReadSome();
  ASSERT_FALSE(received.empty());

  const auto second = ca_.Issue("second", "IP:127.0.0.1");
  std::filesystem::copy_file(second.cert, cert_, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(second.key, key_, std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(service_->ReloadTls());

  TlsConnection fresh(port(), ca_.certificate());
  ASSERT_TRUE(fresh.connected());
  EXPECT_EQ(fresh.PeerCertificateDer(), CertificateDer(second.cert));
  EXPECT_EQ(downloading.PeerCertificateDer(), CertificateDer(first_.cert));

  received += downloading.ReadToEnd();
  const auto served = ParseResponse(received);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(served->body == body) << served->body.size();
}

}  // namespace
}  // namespace korvel::server
