/*
 * Runs text secrets through Send against a fake transport that records the request, then checks
 * both the request and the printed lines. The first test closes the loop: it decrypts the recorded
 * body with the printed key, then serves that same body to Get. The others cover the refusals,
 * which must make no request, and the largest secret that is accepted.
 */
#include "client/send_text.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "client/fake_transport.hpp"
#include "client/get.hpp"
#include "client/send.hpp"
#include "crypto/revoke.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::client {
namespace {

const std::string kId = "0f8e4a7c-1b2d-4e3f-9a5b-6c7d8e9fa0b1";

struct Sent {
  int status;
  std::string out;
  std::string keyText;  // empty when none was printed
};

// Goes through Send, not SendText, so the choice of the text path and the removal of the trailing
// slash in the server URL are tested too. What Send writes to `err` is dropped; the key is the 44
// characters after the 5 of "KEY: ".
Sent SendSecret(const std::string& text, testing::FakeTransport& fake) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Send("http://drop.test/", {.files = {}, .text = text, .expire = {}}, out, err,
                          fake, ProgressStyle::kPlain);
  const std::string printed = out.str();
  const std::size_t keyAt = printed.find("KEY: ");
  return {status, printed, keyAt == std::string::npos ? "" : printed.substr(keyAt + 5, 44)};
}

// The secret goes as sealed text of itself, which `get` prints as text and saves nowhere.
TEST(SendTextTest, SealsTheTextItselfAndGetPrintsIt) {
  // Holds a two-byte character and a final newline, so any trimming or re-encoding on the way
  // breaks the exact comparisons below.
  const std::string secret = "p\xc3\xa4ss word\nsecond line\n";
  testing::FakeTransport sending;
  sending.answer = testing::Answered(200, "200 OK", kId);
  const Sent sent = SendSecret(secret, sending);
  ASSERT_EQ(sent.status, 0) << sent.out;
  EXPECT_EQ(sending.url, "http://drop.test/upload");
  EXPECT_EQ(sending.contentType, "text/plain");
  const auto key = crypto::DecodeKeyText(sent.keyText);
  ASSERT_TRUE(key) << sent.out;
  const auto plain = crypto::Decrypt(sending.uploaded, *key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), secret);
  const auto revoke = crypto::DeriveRevokeToken(*key);
  ASSERT_TRUE(revoke);
  // The whole header list is compared: with no expiry asked for, the revoke hash must be the only
  // header.
  EXPECT_EQ(sending.headers, (Headers{{"Korvel-Revoke-Hash", revoke->hashText}}));
  EXPECT_TRUE(sent.out.starts_with("Encrypting... Done.\nUploading to Dead Drop...\n")) << sent.out;
  EXPECT_TRUE(sent.out.ends_with("Link: http://drop.test/d/" + kId + "#" + sent.keyText + "\n"))
      << sent.out;

  // Spelled from korvel because a plain `testing` here finds korvel::client::testing first, where
  // the fakes live.
  korvel::testing::TempDir dir;
  testing::FakeTransport receiving;
  receiving.answer = testing::Answered(200, "200 OK", sending.uploaded);
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(Get("http://drop.test", kId, sent.keyText, out, /*outIsTerminal=*/false, err, receiving,
                dir.path(), ProgressStyle::kPlain),
            0);
  EXPECT_TRUE(out.str().ends_with("\nWarning: Legacy text format detected.\n" + secret))
      << out.str();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SendTextTest, RefusesASecretThatCannotGoAsTextBeforeSending) {
  const std::string record = "send it with -file.\n";
  // Each text trips one check of Refusal. The long one is a single byte over the limit, and "
  // null\n" shows that white space around the value does not stop it from reading as a record.
  const struct {
    std::string name;
    std::string text;
    std::string out;
  } cases[] = {
      {"empty", "", "Error: The secret is empty.\n"},
      {"too long", std::string(kLongestTextSecret + 1, 'x'),
       "Error: The secret is longer than a text drop holds (7864292 bytes); send it with "
       "-file.\n"},
      {"not UTF-8", "caf\xe9", "Error: The secret is not UTF-8 text; send it with -file.\n"},
      {"a surrogate", "\xed\xa0\x80", "Error: The secret is not UTF-8 text; send it with -file.\n"},
      // Every receiver would take these for a file record and save a file.
      {"a JSON object", "{\"user\":\"x\",\"token\":\"y\"}",
       "Error: The secret reads as a file record and would be saved as a file; " + record},
      {"null", " null\n",
       "Error: The secret reads as a file record and would be saved as a file; " + record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTransport fake;
    const Sent sent = SendSecret(c.text, fake);
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(sent.out, c.out);
    EXPECT_EQ(fake.calls, 0);
  }
}

TEST(SendTextTest, TheLongestSecretFitsTheLongestSealedText) {
  testing::FakeTransport fake;
  fake.answer = testing::Answered(200, "200 OK", kId);
  ASSERT_EQ(SendSecret(std::string(kLongestTextSecret, 'x'), fake).status, 0);
  // 7864292 bytes plus the 28 of the limit's formula make 7864320, and four characters for every
  // three bytes give 10485760. Equality shows that the limit is filled exactly, not merely
  // respected.
  EXPECT_EQ(fake.uploaded.size(), kMaxSealedTextSize);
}

}  // namespace
}  // namespace korvel::client
