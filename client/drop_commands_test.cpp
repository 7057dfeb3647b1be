// `revoke` and `status`: what each answer of the server means to the user.
#include <gtest/gtest.h>

#include <sstream>

#include "client/fake_transport.hpp"
#include "client/revoke.hpp"
#include "client/status.hpp"
#include "crypto/cipher.hpp"
#include "crypto/revoke.hpp"

namespace korvel::client {
namespace {

const std::string kId = "0f8e4a7c-1b2d-4e3f-9a5b-6c7d8e9fa0b1";
// Has to decode with crypto::DecodeKeyText, since the expected revoke token is derived from it.
const std::string kKeyText = "q83vEjRWeJq8vN7wESIzRFVmd4iZqrvM3e7_ABEiM0Q=";

// One row of a table: the fake transport gives back answer, and the command must then return
// status and write exactly out to its output stream.
struct AnswerCase {
  std::string name;
  std::expected<Response, TransportError> answer;
  int status;
  std::string out;
};

// The message is what the user sees after "Connection error: ", so the expected outputs repeat it
// word for word.
const TransportError kRefused{TransportErrorKind::kConnection, "Post \"x\": refused",
                              TransportCause::kRefused};

TEST(RevokeTest, PresentsTheRevokeTokenAndSaysWhatTheServerDid) {
  const AnswerCase cases[] = {
      {"revoked", testing::Answered(204, "204 No Content"), 0, "Revoked: the drop is gone.\n"},
      {"not there", testing::Answered(404, "404 Not Found", "File not found"), 1,
       "Not found: fetched, expired or revoked already.\n"},
      {"wrong token", testing::Answered(403, "403 Forbidden"), 1,
       "Refused: this key cannot revoke that drop.\n"},
      {"an old server", testing::Answered(405, "405 Method Not Allowed"), 1,
       "Server Error: 405 Method Not Allowed\n"},
      {"no server", std::unexpected(kRefused), 1, "Connection error: Post \"x\": refused\n"},
  };
  // The expected token is derived here straight from the crypto functions, so the header check
  // does not depend on how Revoke builds its request.
  const auto key = crypto::DecodeKeyText(kKeyText);
  ASSERT_TRUE(key);
  const auto token = crypto::DeriveRevokeToken(*key);
  ASSERT_TRUE(token);
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each row keeps the method, URL and headers recorded for one case from
    // satisfying the checks of the next.
    testing::FakeTransport fake;
    fake.answer = c.answer;
    std::ostringstream out, err;
    // The base address ends in two slashes on purpose: the expected URL has a single one before
    // "revoke".
    EXPECT_EQ(Revoke("http://drop.test//", kId, kKeyText, out, err, fake), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(fake.method, "POST");
    EXPECT_EQ(fake.url, "http://drop.test/revoke/" + kId);
    EXPECT_EQ(fake.headers, (Headers{{"Korvel-Revoke", token->tokenText}}));
    EXPECT_EQ(fake.uploaded, "");
  }
}

// The key is checked before any request, so calls stays 0. The message goes to out, not err, and
// the status is 1.
TEST(RevokeTest, AKeyThatIsNoKeyNeverReachesTheServer) {
  testing::FakeTransport fake;
  std::ostringstream out, err;
  EXPECT_EQ(Revoke("http://drop.test", kId, "not a key", out, err, fake), 1);
  EXPECT_EQ(out.str(), "Error: Invalid key format.\n");
  EXPECT_EQ(fake.calls, 0);
}

// A 404 gives status 0 here but 1 in Revoke: for a question about the drop, "gone" is a valid
// answer, and only a server or connection error fails.
TEST(StatusTest, AsksForTheHeadAloneAndSaysWhetherTheDropWaits) {
  // Pins the local zone to UTC, so the printed expiry is the same on every machine.
  ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0);
  Response waiting = testing::Answered(200, "200 OK");
  // Midnight of 2 January 2027 plus 13 hours, which must print as 2027-01-02 13:00:00 UTC. The
  // second row leaves expires unset and expects no date.
  waiting.expires = std::chrono::sys_days{std::chrono::January / 2 / 2027} + std::chrono::hours(13);
  const AnswerCase cases[] = {
      {"waiting", waiting, 0,
       "Waiting: nobody has fetched it; kept until 2027-01-02 13:00:00 UTC.\n"},
      {"waiting, an older server", testing::Answered(200, "200 OK"), 0,
       "Waiting: nobody has fetched it.\n"},
      {"gone", testing::Answered(404, "404 Not Found"), 0, "Gone: fetched, expired or revoked.\n"},
      {"failing", testing::Answered(503, "503 Service Unavailable"), 1,
       "Server Error: 503 Service Unavailable\n"},
      {"no server", std::unexpected(kRefused), 1, "Connection error: Post \"x\": refused\n"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTransport fake;
    fake.answer = c.answer;
    std::ostringstream out, err;
    EXPECT_EQ(Status("http://drop.test/", kId, out, err, fake), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(fake.method, "HEAD");
    EXPECT_EQ(fake.url, "http://drop.test/download/" + kId);
    EXPECT_TRUE(fake.headers.empty());
  }
}

}  // namespace
}  // namespace korvel::client
