#include "client/get.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "client/fake_transport.hpp"
#include "client/payload.hpp"
#include "client/tracked_reader.hpp"
#include "crypto/cipher.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::client {
namespace {

using korvel::testing::ListDir;
using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

// Each test saves into a fresh directory.
class GetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = crypto::GenerateKey();
    ASSERT_TRUE(key);
    key_ = *key;
    keyText_ = crypto::EncodeKeyText(key_);
  }

  std::string Seal(std::string_view plaintext) {
    auto sealed = crypto::Encrypt(
        {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()}, key_);
    EXPECT_TRUE(sealed);
    return sealed.value_or("");
  }
  // Serves `plaintext`, sealed, with or without a declared length.
  void Serve(std::string_view plaintext, bool declareLength = true) {
    std::string body = Seal(plaintext);
    const auto length = declareLength ? static_cast<std::int64_t>(body.size()) : -1;
    fake_.answer = testing::Answered(200, "200 OK", std::move(body), length);
  }
  int Run(const std::string& keyText, bool outIsTerminal = false) {
    out_.str("");
    return Get("http://drop.test", "the-id", keyText, out_, outIsTerminal, err_, fake_,
               dir_.path());
  }

  TempDir dir_;
  base::Bytes key_;
  std::string keyText_;
  testing::FakeTransport fake_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(GetTest, SavesTheFileAndTellsWhere) {
  Serve(MarshalPayload({"photo.jpg", {0xff, 0xd8, 0x00, 0x7f}}));
  fake_.pieceSize = 30;
  ASSERT_EQ(Run(keyText_), 0) << out_.str();

  EXPECT_EQ(fake_.url, "http://drop.test/download/the-id");
  EXPECT_EQ(ReadFile(dir_ / "downloaded_photo.jpg"), std::string("\xff\xd8\x00\x7f", 4));
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "downloaded_photo.jpg").c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);

  const auto total = static_cast<std::int64_t>(fake_.answer->body.size());
  std::string progress;
  for (std::int64_t got = 30; got < total; got += 30) {
    progress += ProgressLine(got, total);
  }
  progress += ProgressLine(total, total) + ProgressLine(total, total);
  EXPECT_EQ(out_.str(), "Connecting to Dead Drop...\n" + progress +
                            "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_photo.jpg\n");
}

TEST_F(GetTest, AnUndeclaredLengthCountsAgainstTenMiB) {
  Serve(MarshalPayload({"a.txt", {'x'}}), /*declareLength=*/false);
  ASSERT_EQ(Run(keyText_), 0) << out_.str();
  const auto size = static_cast<std::int64_t>(fake_.answer->body.size());
  EXPECT_EQ(out_.str(), "Connecting to Dead Drop...\n" + ProgressLine(size, 10485760) +
                            ProgressLine(size, 10485760) +
                            "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_a.txt\n");
}

TEST_F(GetTest, AMalformedKeyIsRefusedBeforeTheDropIsFetched) {
  const std::string good = keyText_;
  for (const std::string& bad :
       {good.substr(0, 43), good.substr(0, 40) + " AAA=", std::string("c2hvcnQ="), good + "AAAA",
        good.substr(0, 42) + "+="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Run(bad), 1);
    EXPECT_EQ(out_.str(), "Error: Invalid key format.\n");
  }
  EXPECT_EQ(fake_.calls, 0);
}

TEST_F(GetTest, ReportsEachFailureWithItsMessageAndStatus) {
  auto other = crypto::GenerateKey();
  ASSERT_TRUE(other);
  const std::string wrongKey = crypto::EncodeKeyText(*other);
  struct Case {
    std::string name;
    std::expected<Response, TransportError> answer;
    std::string key;
    std::string outEnd;
  };
  const Case cases[] = {
      {"connection",
       std::unexpected(TransportError{TransportErrorKind::kConnection,
                                      "Get \"http://drop.test/download/the-id\": refused"}),
       keyText_,
       "Connecting to Dead Drop...\nConnection error: Get \"http://drop.test/download/the-id\": "
       "refused\n"},
      {"not found", testing::Answered(404, "404 Not Found", "gone\n"), keyText_,
       "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n"},
      {"redirect", testing::Answered(307, "307 Temporary Redirect"), keyText_,
       "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n"},
      {"wrong key", testing::Answered(200, "200 OK", Seal(MarshalPayload({"a", {}}))), wrongKey,
       "Decrypting... \nError: Decryption failed. Incorrect key?\n"},
      {"damaged", testing::Answered(200, "200 OK", "bm90IHNlYWxlZA=="), keyText_,
       "Decrypting... \nError: Decryption failed. Incorrect key?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answer = c.answer;
    EXPECT_EQ(Run(c.key), 1);
    EXPECT_TRUE(out_.str().ends_with(c.outEnd)) << out_.str();
    EXPECT_TRUE(out_.str().starts_with("Connecting to Dead Drop...\n")) << out_.str();
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(GetTest, ADownloadThatStallsEndsBelowItsProgressLine) {
  Serve(MarshalPayload({"a.txt", {'x'}}), /*declareLength=*/false);
  const std::string stall = "Get \"http://drop.test/download/the-id\": nothing received for 60s";
  fake_.failAfterBody = TransportError{TransportErrorKind::kConnection, stall};
  EXPECT_EQ(Run(keyText_), 1);
  const auto size = static_cast<std::int64_t>(fake_.answer->body.size());
  EXPECT_EQ(out_.str(), "Connecting to Dead Drop...\n" + ProgressLine(size, 10485760) +
                            "\nConnection error: " + stall + "\n");
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(GetTest, PrintsAPlaintextThatIsNoRecordAsItIsOrEscapedForATerminal) {
  const std::string legacy(
      "plain words\n\ttabbed\r\n\x00\xff[1]\x1b]52;c;eA==\x07\xc2\x9b"
      "2J\xe2\x80\xae!",
      46);
  const std::string escaped =
      "plain words\n\ttabbed\\r\n\\x00\\xff[1]\\x1b]52;c;eA==\\a\\u009b2J\\u202e!";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    Serve(legacy);
    EXPECT_EQ(Run(keyText_, terminal), 0);
    EXPECT_TRUE(out_.str().ends_with("Decrypting... \nWarning: Legacy text format detected.\n" +
                                     (terminal ? escaped : legacy)))
        << out_.str();
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(GetTest, ABodyLargerThanAnyDropIsRefusedAsItArrives) {
  // The largest record send makes: a 10 MiB file under a 255-byte name whose every byte takes a
  // six-character escape. Its sealed text is the most a drop can hold.
  const std::string longestName(255, '<');
  const std::string largest = Seal(MarshalPayload({longestName, base::Bytes(10485760, 7)}));
  fake_.answer = testing::Answered(200, "200 OK", largest);
  EXPECT_EQ(Run(keyText_), 1);  // the name is too long to save with its prefix
  EXPECT_NE(out_.str().find("Decrypting... Done.\n"), std::string::npos);

  struct Case {
    std::string name;
    std::int64_t contentLength;
    std::string outEnd;
  };
  const Case cases[] = {
      {"undeclared", -1, "\nError: The server sent more than any drop holds.\n"},
      {"declared one byte too many", static_cast<std::int64_t>(largest.size() + 1),
       "Connecting to Dead Drop...\nError: The server sent more than any drop holds.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTransport fake;
    // One byte too many, or an endless answer: either is refused once past the limit.
    fake.answer =
        testing::Answered(200, "200 OK", largest + std::string(1 << 20, 'A'), c.contentLength);
    std::ostringstream out;
    EXPECT_EQ(Get("http://drop.test", "the-id", keyText_, out, false, err_, fake, dir_.path()), 1);
    EXPECT_TRUE(out.str().ends_with(c.outEnd)) << out.str().substr(out.str().size() - 100);
    EXPECT_EQ(out.str().find("Decrypting"), std::string::npos);
    EXPECT_LE(fake.handedOut, largest.size() + fake.pieceSize);
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(GetTest, TheFileAlwaysLandsHereUnderItsLastNameElement) {
  struct Case {
    std::string filename;
    std::string onDisk;
    std::string shown;
  };
  const Case cases[] = {
      {"../../etc/passwd", "downloaded_passwd", "downloaded_passwd"},
      {"C:\\Users\\me\\report.doc", "downloaded_report.doc", "downloaded_report.doc"},
      {"mixed/dir\\x.txt", "downloaded_x.txt", "downloaded_x.txt"},
      {"..", "downloaded_..", "downloaded_.."},
      {"trailing/", "downloaded_", "downloaded_"},
      {"", "downloaded_", "downloaded_"},
      {"sp ace \xc3\xbc.txt", "downloaded_sp ace \xc3\xbc.txt", "downloaded_sp ace \xc3\xbc.txt"},
      {"a\x1b[2Jb\x07", "downloaded_a\x1b[2Jb\x07", "downloaded_a\\x1b[2Jb\\a"},
      {"invoice\xe2\x80\xaegpj.exe", "downloaded_invoice\xe2\x80\xaegpj.exe",
       "downloaded_invoice\\u202egpj.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Serve(MarshalPayload({c.filename, {'o', 'k'}}));
    ASSERT_EQ(Run(keyText_), 0) << out_.str();
    EXPECT_TRUE(out_.str().ends_with("Done.\n\n[SUCCESS] Saved as: " + c.shown + "\n"))
        << out_.str();
    EXPECT_EQ(ReadFile(dir_ / c.onDisk), "ok");
    std::filesystem::remove(dir_ / c.onDisk);
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(GetTest, OverwritesAnExistingFile) {
  WriteFile(dir_ / "downloaded_a.txt", "an older and longer text");
  Serve(MarshalPayload({"a.txt", {'n', 'e', 'w'}}));
  ASSERT_EQ(Run(keyText_), 0);
  EXPECT_EQ(ReadFile(dir_ / "downloaded_a.txt"), "new");
}

TEST_F(GetTest, ANameWithANulByteIsNeverShortened) {
  Serve(MarshalPayload({std::string("a\0b", 3), {'x'}}));
  EXPECT_EQ(Run(keyText_), 1);
  EXPECT_TRUE(
      out_.str().ends_with("Done.\nError writing file: downloaded_a\\x00b: Invalid argument\n"))
      << out_.str();
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(GetTest, ANullRecordWritesAnEmptyFile) {
  Serve("null");
  ASSERT_EQ(Run(keyText_), 0) << out_.str();
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"downloaded_"});
  EXPECT_EQ(ReadFile(dir_ / "downloaded_"), "");
}

}  // namespace
}  // namespace korvel::client
