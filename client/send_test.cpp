/*
 * Runs Send on real files in a temporary directory, against a fake transport that records the
 * request and gives a prepared answer. The key appears nowhere but in the printed output, so the
 * tests take it from there and open the recorded upload with it. Sends that need a clean record,
 * such as the rows of a table, get a fake and an output stream of their own; the rest use the
 * fixture's.
 */
#include "client/send.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "client/fake_transport.hpp"
#include "client/payload.hpp"
#include "client/tracked_reader.hpp"
#include "crypto/cipher.hpp"
#include "crypto/claim.hpp"
#include "crypto/revoke.hpp"
#include "crypto/v2_opener.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::client {
namespace {

using korvel::testing::TempDir;
using korvel::testing::WriteFile;

// Lower-case hex in groups of 8, 4, 4, 4 and 12. The rows with a bad ID below are mostly small
// changes to this one.
const std::string kId = "0f8e4a7c-1b2d-4e3f-9a5b-6c7d8e9fa0b1";

SendRequest OneFile(std::string path) {
  return {.files = {std::move(path)}, .text = {}, .expire = {}};
}

class SendTest : public ::testing::Test {
 protected:
  int Run(const std::string& path) {
    return Send("http://drop.test", OneFile(path), out_, err_, fake_);
  }

  // GoogleTest builds a new fixture for each test, so directory, fake and streams start out fresh.
  TempDir dir_;
  testing::FakeTransport fake_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(SendTest, UploadsOnlySealedTextAndPrintsTheDrop) {
  // The file lies in a subfolder so that the plain "notes.txt" in the sealed record shows the
  // folders were dropped.
  std::filesystem::create_directory(dir_ / "sub");
  WriteFile(dir_ / "sub" / "notes.txt", "hello");
  fake_.answer = testing::Answered(200, "200 OK", kId);
  fake_.pieceSize = 40;  // several reads, so the bar moves

  ASSERT_EQ(Run((dir_ / "sub" / "notes.txt").string()), 0) << out_.str();
  EXPECT_EQ(fake_.url, "http://drop.test/upload");
  EXPECT_EQ(fake_.contentType, "text/plain");

  // The key is only known from the output; it must open exactly the record for this file.
  const std::string out = out_.str();
  const std::size_t keyAt = out.find("KEY: ");
  ASSERT_NE(keyAt, std::string::npos) << out;
  // Skips the five characters of "KEY: " and takes the 44 of the key text.
  const std::string keyText = out.substr(keyAt + 5, 44);
  const auto key = crypto::DecodeKeyText(keyText);
  ASSERT_TRUE(key);
  const auto plain = crypto::Decrypt(fake_.uploaded, *key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()),
            R"({"filename":"notes.txt","data":"aGVsbG8="})");

  // The bar counts sealed characters here. The record is 42 bytes of JSON, which seal to 4 *
  // ceil((42 + 28) / 3) = 96 characters, so reads of 40 give lines at 40 and 80. The full line is
  // then expected twice.
  const auto total = static_cast<std::int64_t>(fake_.uploaded.size());
  std::string progress;
  for (std::int64_t sent = 40; sent < total; sent += 40) {
    progress += ProgressLine(sent, total);
  }
  progress += ProgressLine(total, total) + ProgressLine(total, total);
  // The whole output is compared, so a stray line fails as well. In the link the key follows "#",
  // in the fragment, which is not part of what a request sends.
  EXPECT_EQ(out, "Reading notes.txt...\nEncrypting... Done.\nUploading to Dead Drop...\n" +
                     progress + "\n[SECURE DROP CREATED]\nID:  " + kId + "\nKEY: " + keyText +
                     "\n\nTo retrieve:\nkorvel get -id " + kId + " -key " + keyText +
                     "\n\nLink: http://drop.test/d/" + kId + "#" + keyText + "\n");
  EXPECT_EQ(err_.str(),
            "The receiver opens the link in a browser, or runs \"korvel get\" and pastes it.\n");
  EXPECT_LE(fake_.answerLimit, 1024u);  // an endless answer is never held
}

TEST_F(SendTest, ReportsEachFailureWithItsMessageAndStatus) {
  WriteFile(dir_ / "small.txt", "x");
  const std::string missing = (dir_ / "missing.txt").string();
  const std::string small = (dir_ / "small.txt").string();
  struct Case {
    std::string name;
    std::string path;
    std::expected<Response, TransportError> answer;
    std::string outStart;
    std::string outEnd;
    bool contactsServer;
  };
  // Also given to the missing-file row: the server would have accepted, so the failure there can
  // only come from the file.
  const Response ok = testing::Answered(200, "200 OK", kId);
  const auto answeredWith = [](std::string body) {
    return testing::Answered(200, "200 OK", std::move(body));
  };
  const std::string notAnId = "\nError: The server did not answer with a drop ID.\n";
  std::string upper = kId;
  // The inner cast matters because toupper is undefined for negative values, which a plain char
  // may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In the first row `outStart` is the whole message and the empty `outEnd` matches anything.
  // Control characters in a status must come out as visible escapes, so they cannot act on the
  // terminal. The "dash moved" row keeps all 36 characters and puts the first dash at 7 instead of
  // 8, so a check of the length alone would let it through; the line feed row has a right ID with
  // one character too many.
  const Case cases[] = {
      {"missing", missing, ok,
       "Error: File not found: " + missing + ": No such file or directory\n", "", false},
      {"connection", small,
       std::unexpected(TransportError{TransportErrorKind::kConnection,
                                      "Post \"http://drop.test/upload\": refused"}),
       "Reading small.txt...\n", "\nConnection error: Post \"http://drop.test/upload\": refused\n",
       true},
      {"status", small, testing::Answered(413, "413 Request Entity Too Large"),
       "Reading small.txt...\n", "\nServer Error: 413 Request Entity Too Large\n", true},
      {"status with controls", small, testing::Answered(500, "500 \x1b]0;owned\x07\x1b[2J"),
       "Reading small.txt...\n", "\nServer Error: 500 \\x1b]0;owned\\a\\x1b[2J\n", true},
      {"empty answer", small, answeredWith(""), "Reading small.txt...\n", notAnId, true},
      {"other text", small, answeredWith("id-123"), "Reading small.txt...\n", notAnId, true},
      {"upper case", small, answeredWith(upper), "Reading small.txt...\n", notAnId, true},
      {"line feed after", small, answeredWith(kId + "\n"), "Reading small.txt...\n", notAnId, true},
      {"not hex", small, answeredWith("g" + kId.substr(1)), "Reading small.txt...\n", notAnId,
       true},
      {"dash moved", small, answeredWith(kId.substr(0, 7) + "-0" + kId.substr(9)),
       "Reading small.txt...\n", notAnId, true},
      {"escape sequence", small, answeredWith("\x1b]52;c;ZWNobyBvd25lZA==\x07"),
       "Reading small.txt...\n", notAnId, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row lets `calls` start from zero.
    testing::FakeTransport fake;
    fake.answer = c.answer;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(Send("http://drop.test", OneFile(c.path), out, err, fake), 1);
    EXPECT_TRUE(out.str().starts_with(c.outStart)) << out.str();
    EXPECT_TRUE(out.str().ends_with(c.outEnd)) << out.str();
    // A key printed after a failure would suggest a drop that was never made.
    EXPECT_EQ(out.str().find("KEY:"), std::string::npos);
    EXPECT_EQ(fake.calls, c.contactsServer ? 1 : 0);
  }
}

// The key text printed by a successful send.
base::Bytes PrintedKey(const std::string& out) {
  const std::size_t keyAt = out.find("KEY: ");
  // EXPECT is used because ASSERT works only in functions that return void. When the text is
  // missing or does not decode, the function still returns, with empty bytes, and the test is
  // already marked as failed.
  EXPECT_NE(keyAt, std::string::npos) << out;
  auto key = crypto::DecodeKeyText(keyAt == std::string::npos ? "" : out.substr(keyAt + 5, 44));
  EXPECT_TRUE(key);
  return key.value_or(base::Bytes{});
}

// Every drop can be revoked; the expiry goes only when chosen; the server's own expiry is shown in
// the zone the user runs in.
TEST_F(SendTest, SendsTheRevokeHashAndTheExpiryAndSaysUntilWhenTheDropIsKept) {
  // The expiry is printed in local time, so without a fixed zone the expected text would depend on
  // the machine.
  ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0);
  WriteFile(dir_ / "a.txt", "a");
  const std::string path = (dir_ / "a.txt").string();
  // Hour, minute and second are different single digits, so swapped fields or a lost leading zero
  // would show.
  const auto expires = std::chrono::sys_days{std::chrono::December / 19 / 2026} +
                       std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5);
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "chosen expiry" : "no expiry chosen");
    testing::FakeTransport fake;
    fake.answer = testing::Answered(200, "200 OK", kId);
    // The line about keeping the drop comes from the server's answer, not from the expiry asked
    // for, so the fake has to supply it.
    if (chosen) fake.answer->expires = expires;
    std::ostringstream out;
    const SendRequest request{
        .files = {path},
        .text = {},
        .expire = chosen ? std::optional(std::chrono::seconds(90)) : std::nullopt};
    ASSERT_EQ(Send("http://drop.test", request, out, err_, fake), 0) << out.str();
    const auto revoke = crypto::DeriveRevokeToken(PrintedKey(out.str()));
    ASSERT_TRUE(revoke);
    Headers expected = {{"Korvel-Revoke-Hash", revoke->hashText}};
    if (chosen) expected.emplace_back("Korvel-Expire", "90");
    // Comparing the full list also proves that no expiry header goes out when none was chosen.
    EXPECT_EQ(fake.headers, expected);
    const std::string keptUntil = "Kept until: 2026-12-19 03:04:05 UTC\n";
    // The key is encoded again from its decoded bytes and must close the link. Nothing may follow
    // it unless the server named an expiry.
    EXPECT_EQ(out.str().ends_with("#" + crypto::EncodeKeyText(PrintedKey(out.str())) + "\n" +
                                  (chosen ? keptUntil : "")),
              true)
        << out.str();
  }
}

// Up to 10 MiB a file goes as sealed text, as ever; one byte more and it goes chunked, with the
// claim token's hash, its name and size in the sealed metadata, and the bar counting its bytes.
// The sealed text of the record is what a server's limit meets, so the record is used only while
// that text fits in 10 MiB. Under the name "big.bin" the record of n bytes is
// 32 + 4 * ceil(n / 3) bytes of JSON, which seal to 4 * ceil((that + 28) / 3) characters: exactly
// 10,485,760 for n = 5,898,195.
constexpr std::size_t kLargestRecordFile = 5898195;

TEST_F(SendTest, TheRecordIsUsedWhileItsSealedTextFitsTenMiB) {
  const auto file = dir_ / "big.bin";
  // One byte more adds a group of four to the JSON, and the sealed text would be 10,485,768
  // characters, eight over the limit.
  const std::size_t chunkedSize = kLargestRecordFile + 1;
  std::string contents(chunkedSize, '\0');
  // Marks 4093 apart move back three places in each 4096-byte block, and their value is the
  // block's number, cut to one byte. Pieces that were swapped or shifted would therefore not
  // compare equal.
  for (std::size_t i = 0; i < contents.size(); i += 4093) {
    contents[i] = static_cast<char>(i >> 12);
  }
  // Leaves out the last byte, so the first send is exactly at the limit.
  WriteFile(file, std::string_view(contents).substr(0, kLargestRecordFile));
  fake_.answer = testing::Answered(200, "200 OK", kId);
  ASSERT_EQ(Run(file.string()), 0) << out_.str();
  EXPECT_EQ(fake_.contentType, "text/plain");
  // Sealed text has no claim token: only the revoke hash goes with it.
  ASSERT_EQ(fake_.headers.size(), 1u);
  EXPECT_EQ(fake_.headers[0].first, "Korvel-Revoke-Hash");
  EXPECT_EQ(fake_.uploaded.size(), 10485760u);
  const auto record = crypto::Decrypt(fake_.uploaded, PrintedKey(out_.str()));
  ASSERT_TRUE(record);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(std::string(record->begin(), record->end()) ==
              MarshalPayload({"big.bin", base::Bytes(contents.begin(), contents.end() - 1)}));

  // The name counts too: three more bytes of it take the same file over.
  const auto renamed = dir_ / "bigger.bin";
  // "bigger.bin" is three characters longer than "big.bin": 7,864,295 bytes of JSON seal to
  // 10,485,764 characters, four too many, with the file's contents unchanged.
  std::filesystem::rename(file, renamed);
  testing::FakeTransport longerName;
  longerName.answer = testing::Answered(200, "200 OK", kId);
  std::ostringstream renamedOut;
  ASSERT_EQ(Send("http://drop.test", OneFile(renamed.string()), renamedOut, err_, longerName), 0);
  EXPECT_EQ(longerName.contentType, "application/octet-stream");

  // The rename left nothing under the old name, so this writes a new file, now with the last byte
  // included.
  WriteFile(file, contents);
  testing::FakeTransport fake;
  fake.answer = testing::Answered(200, "200 OK", kId);
  std::ostringstream out;
  ASSERT_EQ(Send("http://drop.test", OneFile(file.string()), out, err_, fake), 0) << out.str();
  EXPECT_EQ(fake.contentType, "application/octet-stream");
  const base::Bytes key = PrintedKey(out.str());
  const auto claim = crypto::DeriveClaimToken(key);
  ASSERT_TRUE(claim);
  const auto revoke = crypto::DeriveRevokeToken(key);
  ASSERT_TRUE(revoke);
  // Order counts in this comparison: the claim hash comes first, then the revoke hash.
  EXPECT_EQ(fake.headers, (Headers{{"Korvel-Claim-Hash", claim->hashText},
                                   {"Korvel-Revoke-Hash", revoke->hashText}}));

  auto opener = crypto::V2Opener::Start(key);
  ASSERT_TRUE(opener);
  std::string metadata;
  std::string opened;
  // Feed may take only part of what it is offered and says how much it consumed; the remainder is
  // offered again until nothing is left.
  for (auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(fake.uploaded.data()),
                              fake.uploaded.size());
       !bytes.empty();) {
    auto step = opener->Feed(bytes);
    ASSERT_TRUE(step) << step.error().message;
    bytes = bytes.subspan(step->consumed);
    const std::string piece(step->bytes.begin(), step->bytes.end());
    if (step->kind == crypto::V2Opener::Output::kMetadata) {
      metadata = piece;
      // The plain size is given to the opener as soon as the metadata is out, before the contents
      // follow. The test uses the size it knows and checks the metadata's own number further down.
      ASSERT_TRUE(opener->ExpectSize(chunkedSize));
    } else {
      opened += piece;
    }
  }
  ASSERT_TRUE(opener->Finish());
  EXPECT_EQ(metadata, R"({"filename":"big.bin","size":)" + std::to_string(chunkedSize) + "}");
  EXPECT_TRUE(opened == contents);
  // For a chunked upload the total is the file's size and not the longer sealed size that the
  // first test counts with.
  const auto total = static_cast<std::int64_t>(chunkedSize);
  const std::string full = ProgressLine(total, total);
  // The first line stands at zero: what goes out ahead of the contents does not move the bar.
  EXPECT_TRUE(
      out.str().starts_with("Reading big.bin...\nEncrypting... Done.\nUploading to Dead "
                            "Drop...\n" +
                            ProgressLine(0, total)))
      << out.str().substr(0, 200);
  EXPECT_NE(out.str().find(ProgressLine(65536, total)), std::string::npos);
  EXPECT_NE(out.str().find(full + full + "\n[SECURE DROP CREATED]\n"), std::string::npos);
}

// A file that changes size while it is sent must not arrive as a drop of other contents.
TEST_F(SendTest, AFileThatChangesWhileItIsReadIsNotSentAsComplete) {
  const auto file = dir_ / "moving.bin";
  for (const bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    // Written anew in each round, since the round before left the file at another size.
    WriteFile(file, std::string(200000, 'x'));
    testing::FakeTransport fake;
    fake.answer = testing::Answered(200, "200 OK", kId);
    // Small reads spread the body over many calls, so most of the file is still to be read when it
    // changes.
    fake.pieceSize = 1000;
    // The file changes once the upload has begun: on the body's first read.
    bool changed = false;
    // Wraps the fake and passes everything on, except that Post slips `change` in front of each
    // body read. Send has opened and measured the file before it calls Post, so the change falls
    // after the size was fixed.
    struct ChangingTransport final : Transport {
      testing::FakeTransport& inner;
      std::function<void()> change;
      ChangingTransport(testing::FakeTransport& f, std::function<void()> c)
          : inner(f), change(std::move(c)) {}
      std::expected<Response, TransportError> Post(const std::string& u, const std::string& t,
                                                   const Headers& h, const BodySource& body,
                                                   std::size_t limit) override {
        const BodySource changing = [&](std::span<char> p) {
          change();
          return body(p);
        };
        return inner.Post(u, t, h, changing, limit);
      }
      std::expected<Response, TransportError> Get(const std::string& u, const Headers& h,
                                                  const DownloadSink& sink) override {
        return inner.Get(u, h, sink);
      }
      std::expected<Response, TransportError> Head(const std::string& u,
                                                   const Headers& h) override {
        return inner.Head(u, h);
      }
    } transport(fake, [&] {
      // `change` runs on every read; the flag makes the resize happen once.
      if (!changed) {
        // Both directions need a check of their own: a shorter file runs out of bytes before the
        // announced size, while a longer one fills it and is noticed only by looking past the last
        // expected byte.
        std::filesystem::resize_file(file, grow ? 300000 : 100000);
        changed = true;
      }
    });
    std::ostringstream out;
    // The prepared answer is a success with a valid ID, so status 1 shows that Send puts the
    // body's failure before the server's answer.
    EXPECT_EQ(Send("http://drop.test", OneFile(file.string()), out, err_, transport), 1);
    EXPECT_TRUE(out.str().ends_with("\nError: Could not read file: " + file.string() +
                                    ": the file changed while it was read\n"))
        << out.str().substr(out.str().size() - std::min<std::size_t>(out.str().size(), 200));
    EXPECT_EQ(out.str().find("KEY:"), std::string::npos);
  }
}

TEST_F(SendTest, AFileWithoutReadPermissionIsReportedNotSent) {
  // Permission bits do not stop root, so the read would succeed and the test would fail for no
  // fault in Send.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads any file";
  }
  const auto file = dir_ / "secret.txt";
  WriteFile(file, "x");
  // stat needs no right to read the file itself, so the path is still found and the failure comes
  // from opening it. That is why the expected output has the "Reading" line first.
  std::filesystem::permissions(file, std::filesystem::perms::none);
  EXPECT_EQ(Run(file.string()), 1);
  EXPECT_EQ(out_.str(), "Reading secret.txt...\nError: Could not read file: " + file.string() +
                            ": Permission denied\n");
  // The file is opened before any request is made, so the server hears nothing of it.
  EXPECT_EQ(fake_.calls, 0);
}

}  // namespace
}  // namespace korvel::client
