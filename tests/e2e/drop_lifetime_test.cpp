// A drop's own expiry and its revoke through the real server binary and raw HTTP, on the
// directory store and on the database store: what the sender asked for holds on both.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/claim_text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/postgres_cluster.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Goes to the server as KORVEL_SWEEP_INTERVAL for both stores. It is far below the 10 s the expiry
// test waits, so a drop with a one-second expiry is swept and logged in good time.
constexpr const char* kSweepEvery = "50ms";

// A server with an hour's retention and a quick sweep, on a directory or a fresh database.
class DropLifetimeTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the store: true starts a database cluster and names its URI in a raw
  // configuration, false keeps the plain settings. The hour's retention is written in both places,
  // so change them together.
  void SetUp() override {
    ServerSettings settings;
    settings.retention = "1h";
    settings.env = {{"KORVEL_SWEEP_INTERVAL", kSweepEvery}};
    if (GetParam()) {
      cluster_ = std::make_unique<PostgresCluster>();
      settings.rawConfig = "{\"port\":\"@PORT@\",\"database\":\"" + cluster_->Uri() +
                           "\",\"max_file_size\":10485760,\"retention\":\"1h\"}";
    }
    server_ = std::make_unique<ServerProcess>(KORVEL_BINARY, settings);
  }

  // `headers` is empty or whole lines that each end in "\r\n", because the "\r\n" after it is the
  // blank line that closes the header block.
  std::optional<HttpResponse> Upload(std::string_view body, const std::string& headers) {
    return Exchange(server_->port(), "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n" + headers + "\r\n" +
                                         std::string(body));
  }

  std::optional<HttpResponse> Revoke(const std::string& id, const std::string& method,
                                     const std::string& headers) {
    return Exchange(server_->port(), method + " /revoke/" + id +
                                         " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n" + headers +
                                         "\r\n");
  }

  // No answer counts as 0, which matches no expected status. An ASSERT_EQ on this therefore also
  // guards the later `->` on the same optional.
  static int StatusOf(const std::optional<HttpResponse>& answer) {
    return answer ? answer->status : 0;
  }
  // A missing header and a missing answer both give "", so two absent headers compare equal.
  static std::string HeaderOf(const std::optional<HttpResponse>& answer, const std::string& name) {
    if (!answer) return "";
    const auto found = answer->headers.find(name);
    return found == answer->headers.end() ? "" : found->second;
  }
  std::string Log() { return server_->process().Stderr(); }

  // Declared before `server_` so that it is destroyed after it: the database outlasts the server
  // using it. Null in the directory runs.
  std::unique_ptr<PostgresCluster> cluster_;
  std::unique_ptr<ServerProcess> server_;
};

INSTANTIATE_TEST_SUITE_P(Stores, DropLifetimeTest, ::testing::Bool(),
                         [](const auto& store) { return store.param ? "Database" : "Directory"; });

TEST_P(DropLifetimeTest, AnExpiryShorterThanTheRetentionIsNamedHonouredAndSwept) {
  const auto plain = Upload("kept", "");
  const auto shortLived = Upload("short-lived", "Korvel-Expire: 1\r\n");
  ASSERT_EQ(StatusOf(plain), 200);
  ASSERT_EQ(StatusOf(shortLived), 200);
  const std::string id = shortLived->body;

  // The upload and HEAD name the drop's own expiry, a second away, not the retention's hour.
  const auto looked = Exchange(server_->port(), DownloadRequest(id, "HEAD"));
  ASSERT_EQ(StatusOf(looked), 200);
  EXPECT_EQ(HeaderOf(looked, "korvel-expires"), HeaderOf(shortLived, "korvel-expires"));
  // Without this, the comparison above would also pass if neither answer carried the header.
  EXPECT_FALSE(HeaderOf(shortLived, "korvel-expires").empty());
  EXPECT_NE(HeaderOf(shortLived, "korvel-expires"), HeaderOf(plain, "korvel-expires"));

  EXPECT_EQ(StatusOf(Upload("never", "Korvel-Expire: 0\r\n")), 400);
  // The log line is awaited first, so the 404 below is seen after the sweep has removed the drop.
  EXPECT_TRUE(Eventually(
      [&] { return Log().find("Expired and removed: " + id) != std::string::npos; }, 10s))
      << Log();
  EXPECT_EQ(StatusOf(Exchange(server_->port(), DownloadRequest(id, "HEAD"))), 404);
  const auto kept = Exchange(server_->port(), DownloadRequest(plain->body));
  ASSERT_EQ(StatusOf(kept), 200);
  EXPECT_EQ(kept->body, "kept");
}

TEST_P(DropLifetimeTest, ARevokeTokenRemovesTheDropAndNothingElseDoes) {
  const std::string token(32, 't');
  // The upload carries only the token's SHA-256; the token itself is first sent with a revoke.
  const auto stored =
      Upload("sealed", "Korvel-Revoke-Hash: " + ClaimText(Sha256Of(token)) + "\r\n");
  ASSERT_EQ(StatusOf(stored), 200);
  const std::string id = stored->body;
  const std::string right = "Korvel-Revoke: " + ClaimText(token) + "\r\n";

  EXPECT_EQ(StatusOf(Revoke(id, "POST", "")), 403);
  EXPECT_EQ(
      StatusOf(Revoke(id, "POST", "Korvel-Revoke: " + ClaimText(std::string(32, 'w')) + "\r\n")),
      403);
  // The token is right here, so the 405 can only come from the method.
  const auto other = Revoke(id, "GET", right);
  ASSERT_EQ(StatusOf(other), 405);
  EXPECT_EQ(HeaderOf(other, "allow"), "POST");
  // None of the three refusals removed the drop, and HEAD does not consume it: the revoke below
  // still finds it.
  EXPECT_EQ(StatusOf(Exchange(server_->port(), DownloadRequest(id, "HEAD"))), 200);

  const auto revoked = Revoke(id, "POST", right);
  ASSERT_EQ(StatusOf(revoked), 204);
  EXPECT_TRUE(revoked->body.empty());
  // Once the drop is gone even the right token gets 404, not the 403 of a wrong one.
  EXPECT_EQ(StatusOf(Revoke(id, "POST", right)), 404);
  EXPECT_EQ(StatusOf(Exchange(server_->port(), DownloadRequest(id))), 404);
  EXPECT_NE(Log().find("Item revoked: " + id), std::string::npos);
  // The token must not reach the log in the form the request carried it.
  EXPECT_EQ(Log().find(ClaimText(token)), std::string::npos);
}

}  // namespace
}  // namespace korvel::testing
