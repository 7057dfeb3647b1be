/*
 * Runs Get from key text to saved file against a scripted transport, and checks the exit status,
 * the exact text shown and what is left in the directory. The fixture makes a fresh key and
 * directory for each test; a test seals a body with that key, places it in the fake's answer,
 * calls Run and then reads the output and the disk. Both formats are covered, sealed text and
 * chunked drops, often by the same test in a loop. Failure cases also list the directory, since a
 * pending file left behind would be a fault even when the message is right.
 */
#include "client/get.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "base/bytes.hpp"
#include "client/fake_transport.hpp"
#include "client/metadata.hpp"
#include "client/payload.hpp"
#include "client/tracked_reader.hpp"
#include "crypto/cipher.hpp"
#include "crypto/claim.hpp"
#include "crypto/v2_sealer.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::client {
namespace {

using korvel::base::AsBytes;
using korvel::testing::ListDir;
using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

// `length` bytes that differ from chunk to chunk.
std::string Contents(std::size_t length) {
  // The low byte of i * 7 repeats every 256 bytes, so by itself it would make all 65536-byte
  // chunks equal. The term i >> 16 adds the chunk's number: byte 0 is 0 in the first chunk and 1
  // in the second. Without it, a swapped or repeated chunk would carry the same plaintext as the
  // one it replaces.
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>((i * 7) ^ (i >> 16));
  }
  return bytes;
}

// Each test saves into a fresh directory.
class GetTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running without a key. The key is held both
  // raw, for sealing, and as text, which is what Get takes.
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
    // Taken before the body is moved into the answer. The value -1 stands for no declared length,
    // which makes the progress line count against 10 MiB.
    const auto length = declareLength ? static_cast<std::int64_t>(body.size()) : -1;
    fake_.answer = testing::Answered(200, "200 OK", std::move(body), length);
  }
  // A chunked drop of `contents` under `filename`, or under the metadata text given.
  std::string SealChunked(std::string_view filename, std::string_view contents,
                          std::optional<std::string> metadata = std::nullopt) {
    // A given metadata text replaces the whole record, so `filename` then has no effect. That lets
    // a test seal metadata that is malformed, or that disagrees with the contents, under valid
    // encryption.
    const std::string record =
        metadata.value_or(MarshalMetadata({std::string(filename), contents.size()}));
    auto sealed = crypto::SealV2(key_, AsBytes(record), AsBytes(contents));
    EXPECT_TRUE(sealed);
    return sealed ? std::string(sealed->begin(), sealed->end()) : "";
  }
  void ServeChunked(std::string_view filename, std::string_view contents) {
    // No length is declared here: the total for the progress line has to come from the drop's own
    // metadata.
    fake_.answer = testing::Answered(200, "200 OK", SealChunked(filename, contents));
  }
  int Run(const std::string& keyText, bool outIsTerminal = false) {
    // Clears the output of an earlier run, so a test that loops checks each run by itself. The
    // fake's counters and err_ are not reset and add up over the runs.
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
  // A small piece size makes the body arrive in several parts, with one progress line for each.
  fake_.pieceSize = 30;
  ASSERT_EQ(Run(keyText_), 0) << out_.str();

  EXPECT_EQ(fake_.url, "http://drop.test/download/the-id");
  EXPECT_EQ(ReadFile(dir_ / "downloaded_photo.jpg"), std::string("\xff\xd8\x00\x7f", 4));
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "downloaded_photo.jpg").c_str(), &info), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. The saved
  // file must have the ordinary mode for a new file, not a private one left from its time as a
  // pending file: with a mask of 022 that is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);

  const auto total = static_cast<std::int64_t>(fake_.answer->body.size());
  std::string progress;
  // One line per full piece short of the total. The loop leaves out the total itself, even when it
  // is a multiple of 30, because the last piece's line is added below. The total then appears
  // twice: Get counts 0 more bytes once the body has ended, which prints the line again.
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
  // The body is smaller than the fake's default piece of 64 KiB, so it arrives at once: one line
  // for that piece and one for the end of the body, both against the assumed total.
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
  // Asking the server would burn the drop, so no request at all may have been made for these keys.
  EXPECT_EQ(fake_.calls, 0);
}

TEST_F(GetTest, ReportsEachFailureWithItsMessageAndStatus) {
  auto other = crypto::GenerateKey();
  ASSERT_TRUE(other);
  const std::string wrongKey = crypto::EncodeKeyText(*other);
  // Only the end of the output is compared, because the cases that answer 200 print progress lines
  // before their message.
  struct Case {
    std::string name;
    std::expected<Response, TransportError> answer;
    std::string key;
    std::string outEnd;
  };
  // A redirect is not followed; like every status other than 200 and 403 it reads as a drop that
  // is gone. A wrong key and damaged sealed text share one message, since both merely fail to
  // open, and this shows only after the whole body has been read.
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
  // The undeclared length matters. The fake hands out the full body before it fails, so with a
  // declared length the count would have reached its total and Get would print no line break
  // before the message. Against 10 MiB the line is still unfinished.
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
  // The length is given because the text holds a NUL byte. The literal is split after \x9b because
  // the digit 2 that follows would otherwise be read as part of the hex escape.
  const std::string legacy(
      "plain words\n\ttabbed\r\n\x00\xff[1]\x1b]52;c;eA==\x07\xc2\x9b"
      "2J\xe2\x80\xae!",
      46);
  // Newline and tab pass through, while the carriage return, NUL, escape and bell are written out.
  // So are the control U+009B and the direction override U+202E, each as one code point, and the
  // stray byte 0xff, which is not valid UTF-8.
  const std::string escaped =
      "plain words\n\ttabbed\\r\n\\x00\\xff[1]\\x1b]52;c;eA==\\a\\u009b2J\\u202e!";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    Serve(legacy);
    EXPECT_EQ(Run(keyText_, terminal), 0);
    // Legacy text counts as success with status 0, yet no file is made of it.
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
  // "Done." shows that a text of exactly the greatest length is accepted and opened. The run fails
  // only afterwards, on the name: 11 bytes of "downloaded_" plus 255 make 266, over the 255 a name
  // may have.
  EXPECT_NE(out_.str().find("Decrypting... Done.\n"), std::string::npos);

  struct Case {
    std::string name;
    std::int64_t contentLength;
    std::string outEnd;
  };
  // Without a declared length the excess is noticed only while reading, so the message goes below
  // a progress line already begun. A declared length over the limit is refused before any progress
  // is shown, and the message follows the connecting line directly.
  const Case cases[] = {
      {"undeclared", -1, "\nError: The server sent more than any drop holds.\n"},
      {"declared one byte too many", static_cast<std::int64_t>(largest.size() + 1),
       "Connecting to Dead Drop...\nError: The server sent more than any drop holds.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that handedOut starts at 0 and leaves out the bytes of the run
    // above.
    testing::FakeTransport fake;
    // One byte too many, or an endless answer: either is refused once past the limit.
    fake.answer =
        testing::Answered(200, "200 OK", largest + std::string(1 << 20, 'A'), c.contentLength);
    std::ostringstream out;
    EXPECT_EQ(Get("http://drop.test", "the-id", keyText_, out, false, err_, fake, dir_.path()), 1);
    EXPECT_TRUE(out.str().ends_with(c.outEnd)) << out.str().substr(out.str().size() - 100);
    EXPECT_EQ(out.str().find("Decrypting"), std::string::npos);
    // The piece that crosses the limit begins at or before it, so at most one piece may go beyond.
    // The answer holds 1 MiB more, which shows that reading stopped early.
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
  // The name on disk keeps its raw bytes and only the shown one is escaped. Both slashes separate
  // elements, and what follows the last one is kept, even when that is nothing. The prefix turns
  // ".." into an ordinary file name.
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
  for (const bool chunked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.shown + (chunked ? ", chunked" : ""));
      if (chunked) {
        ServeChunked(c.filename, "ok");
      } else {
        Serve(MarshalPayload({c.filename, {'o', 'k'}}));
      }
      ASSERT_EQ(Run(keyText_), 0) << out_.str();
      EXPECT_TRUE(out_.str().ends_with("Done.\n\n[SUCCESS] Saved as: " + c.shown + "\n"))
          << out_.str();
      EXPECT_EQ(ReadFile(dir_ / c.onDisk), "ok");
      // Removing just the expected file makes the check after the loops meaningful: anything else
      // left in the directory by one of the cases would still be there.
      std::filesystem::remove(dir_ / c.onDisk);
    }
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(GetTest, OverwritesAnExistingFile) {
  // The old text is longer than the new one, so a file written over without being replaced or cut
  // would keep a tail and fail the comparison.
  WriteFile(dir_ / "downloaded_a.txt", "an older and longer text");
  Serve(MarshalPayload({"a.txt", {'n', 'e', 'w'}}));
  ASSERT_EQ(Run(keyText_), 0);
  EXPECT_EQ(ReadFile(dir_ / "downloaded_a.txt"), "new");
}

TEST_F(GetTest, ANameWithANulByteIsNeverShortened) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sealed text");
    if (chunked) {
      // The explicit length keeps the NUL and the b; a plain literal would give the name "a" and
      // test nothing.
      ServeChunked(std::string("a\0b", 3), "x");
    } else {
      Serve(MarshalPayload({std::string("a\0b", 3), {'x'}}));
    }
    EXPECT_EQ(Run(keyText_), 1);
    // The drop itself opens, hence "Done.", and only the name is refused. Passed on as a C string,
    // the name would have become downloaded_a, which the empty listing rules out.
    EXPECT_TRUE(
        out_.str().ends_with("Done.\nError writing file: downloaded_a\\x00b: Invalid argument\n"))
        << out_.str();
    EXPECT_TRUE(ListDir(dir_.path()).empty());
  }
}

TEST_F(GetTest, ANullRecordWritesAnEmptyFile) {
  // The JSON value null is taken as a record with no name and no data, not as legacy text, so the
  // prefix alone becomes the file name.
  Serve("null");
  ASSERT_EQ(Run(keyText_), 0) << out_.str();
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"downloaded_"});
  EXPECT_EQ(ReadFile(dir_ / "downloaded_"), "");
}

// A symbolic link at the output name is replaced by the file, never written through.
TEST_F(GetTest, ALinkAtTheNameIsReplacedNotFollowed) {
  const TempDir elsewhere;
  WriteFile(elsewhere / "target", "not yours");
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sealed text");
    // The second round finds the file saved by the first, which must go before the link can be
    // made again. In the first round there is nothing to remove, and that is no error.
    std::filesystem::remove(dir_ / "downloaded_a.txt");
    std::filesystem::create_symlink(elsewhere / "target", dir_ / "downloaded_a.txt");
    if (chunked) {
      ServeChunked("a.txt", "new");
    } else {
      Serve(MarshalPayload({"a.txt", {'n', 'e', 'w'}}));
    }
    ASSERT_EQ(Run(keyText_), 0) << out_.str();
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "downloaded_a.txt"));
    EXPECT_EQ(ReadFile(dir_ / "downloaded_a.txt"), "new");
    EXPECT_EQ(ReadFile(elsewhere / "target"), "not yours");
  }
}

// Records of another shape than senders write take the whole-text path: a later "data" wins
// over the one that streamed first, and only it is saved.
TEST_F(GetTest, ARecordOfAnotherShapeSavesWhatTheWholeTextSays) {
  const std::string first(30000, 'Q');
  Serve(R"({"filename":"a.txt","data":")" + first + R"(","data":"bmV3"})");
  // The first value seals to about 40,000 characters, which arrive 1000 at a time, so much of it
  // has been read before the second "data" comes into sight. The listing of a single file then
  // shows that what was streamed first is not left over.
  fake_.pieceSize = 1000;
  ASSERT_EQ(Run(keyText_), 0) << out_.str();
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"downloaded_a.txt"});
  EXPECT_EQ(ReadFile(dir_ / "downloaded_a.txt"), "new");
}

TEST_F(GetTest, SavesAChunkedDropAndCountsItsBytes) {
  // Three full chunks and a last one of 1000 bytes, 197,608 in all. Pieces of 30000 do not line up
  // with the chunks, so chunks have to be put together across calls.
  const std::string contents = Contents(3 * 65536 + 1000);
  const auto size = static_cast<std::int64_t>(contents.size());
  ServeChunked("big.bin", contents);
  fake_.pieceSize = 30000;
  ASSERT_EQ(Run(keyText_), 0) << out_.str();
  // Compared inside EXPECT_TRUE so that a mismatch does not print both files in full.
  EXPECT_TRUE(ReadFile(dir_ / "downloaded_big.bin") == contents);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"downloaded_big.bin"});

  const auto claim = crypto::DeriveClaimToken(key_);
  ASSERT_TRUE(claim);
  EXPECT_EQ(fake_.headers, (Headers{{"Korvel-Claim", claim->tokenText}}));
  // The bar counts the file's bytes against the size in the metadata, chunk by chunk.
  const std::string out = out_.str();
  // The first piece holds the metadata but no complete chunk: the total is known while the count
  // is still 0.
  EXPECT_TRUE(out.starts_with("Connecting to Dead Drop...\n" + ProgressLine(0, size))) << out;
  // There is no line for 3 * 65536. The third chunk ends past byte 196,656 of the drop, within the
  // piece that starts at 180,000 and also holds the last chunk, so the count goes from 131,072
  // straight to the full size.
  for (const std::int64_t done : {65536, 2 * 65536}) {
    EXPECT_NE(out.find(ProgressLine(done, size)), std::string::npos) << done;
  }
  EXPECT_TRUE(out.ends_with(ProgressLine(size, size) + ProgressLine(size, size) +
                            "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_big.bin\n"))
      << out;
}

TEST_F(GetTest, ARefusedClaimLeavesTheDropAndSaysSo) {
  // The status alone decides: the sink takes no body unless the status is 200, so the server's own
  // text is not shown.
  fake_.answer = testing::Answered(403, "403 Forbidden", "Wrong or missing claim token\n");
  EXPECT_EQ(Run(keyText_), 1);
  EXPECT_EQ(out_.str(),
            "Connecting to Dead Drop...\nError: Wrong key for this drop; it is still there.\n");
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

// Every fault of a chunked drop ends in one line after "Decrypting... ", and nothing is saved.
TEST_F(GetTest, AChunkedDropThatIsWrongInAnyWayLeavesNothing) {
  const std::string contents = Contents(3 * 65536 + 1000);
  const std::string drop = SealChunked("big.bin", contents);
  // What comes before the chunks is found by subtraction. The contents make four chunks, three
  // full and one of 1000 bytes, and each is sealed with 16 bytes more.
  const std::size_t prefix = drop.size() - contents.size() - 4 * 16;
  const std::size_t sealedChunk = 65536 + 16;
  const auto chunk = [&](std::size_t i) {
    return drop.substr(prefix + i * sealedChunk, sealedChunk);
  };
  const std::string head = drop.substr(0, prefix);
  std::string flipped = drop;
  // The change lies in the second chunk, so the first one passes its check before the fault is
  // met. The failed drop must still leave no file.
  flipped[prefix + sealedChunk + 7] ^= 0x20;

  auto other = crypto::GenerateKey();
  ASSERT_TRUE(other);
  const std::string otherKey = crypto::EncodeKeyText(*other);
  // A key text of 16 bytes passes the format check in Get, so the run reaches the server and fails
  // only when the drop is opened.
  const std::string shortKey = crypto::EncodeKeyText(base::Bytes(16, 1));
  const std::string notOpened = "Decrypting... \nError: Decryption failed. Incorrect key?\n";
  const std::string damaged = "Decrypting... \nError: The drop is damaged or incomplete.\n";
  struct Case {
    std::string name;
    std::string body;
    std::string key;
    std::string outEnd;
  };
  // A key that does not fit is told apart from a drop that was changed. The cuts fall in each part
  // of the layout, including exact chunk boundaries, where every chunk present is intact and only
  // the missing end gives the fault away. Repeated and swapped chunks are genuine ones in the
  // wrong place. The last four cases are sealed correctly but have metadata that is no usable
  // record, or whose size is one byte off the contents.
  const std::vector<Case> cases = {
      {"other key, server kept no claim", drop, otherKey, notOpened},
      {"16-byte key", drop, shortKey, notOpened},
      {"cut in the magic", drop.substr(0, 3), keyText_, damaged},
      {"cut after the header", drop.substr(0, 76), keyText_, damaged},
      {"cut in the metadata", drop.substr(0, prefix - 1), keyText_, damaged},
      {"cut after the metadata", head, keyText_, damaged},
      {"cut inside a chunk", drop.substr(0, prefix + 100), keyText_, damaged},
      {"cut at a chunk boundary", drop.substr(0, prefix + 2 * sealedChunk), keyText_, damaged},
      {"cut before the last byte", drop.substr(0, drop.size() - 1), keyText_, damaged},
      {"last chunk missing", drop.substr(0, prefix + 3 * sealedChunk), keyText_, damaged},
      {"a bit flipped", flipped, keyText_, damaged},
      {"a chunk duplicated", head + chunk(0) + chunk(0) + chunk(1) + chunk(2), keyText_, damaged},
      {"two chunks swapped", head + chunk(1) + chunk(0) + drop.substr(prefix + 2 * sealedChunk),
       keyText_, damaged},
      {"a byte appended", drop + "x", keyText_, damaged},
      {"a chunk appended", drop + chunk(0), keyText_, damaged},
      {"metadata not a record", SealChunked("", contents, "[1,2]"), keyText_, damaged},
      {"metadata without a size", SealChunked("", contents, R"({"filename":"a"})"), keyText_,
       damaged},
      {"metadata a byte longer",
       SealChunked("", contents, MarshalMetadata({"a", contents.size() + 1})), keyText_, damaged},
      {"metadata a byte shorter",
       SealChunked("", contents, MarshalMetadata({"a", contents.size() - 1})), keyText_, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answer = testing::Answered(200, "200 OK", c.body);
    EXPECT_EQ(Run(c.key), 1);
    EXPECT_TRUE(out_.str().starts_with("Connecting to Dead Drop...\n")) << out_.str();
    EXPECT_TRUE(out_.str().ends_with(c.outEnd)) << out_.str().substr(out_.str().size() - 120);
    EXPECT_TRUE(ListDir(dir_.path()).empty());
  }
  fake_.answer = testing::Answered(200, "200 OK", drop);
  // Run once more because the fake keeps the headers of the latest request only, and the last case
  // above used the full key.
  Run(shortKey);
  EXPECT_TRUE(fake_.headers.empty()) << "a key that is not 32 bytes has no claim token";
}

// A download cut by a stall, or a disk that fills while the file is written, leaves nothing,
// in either format.
TEST_F(GetTest, AStallOrAFullDiskHalfWayLeavesNothing) {
  const std::string contents = Contents(300000);
  const std::string stall = "Get \"http://drop.test/download/the-id\": nothing received for 60s";
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sealed text");
    const std::string body =
        chunked ? SealChunked("f.bin", contents)
                : Seal(MarshalPayload({"f.bin", base::Bytes(contents.begin(), contents.end())}));
    // Half a body and then the failure: by then part of the file has been received, and the
    // progress line is unfinished, so the message starts on a new line.
    fake_.answer = testing::Answered(200, "200 OK", body.substr(0, body.size() / 2));
    fake_.failAfterBody = TransportError{TransportErrorKind::kConnection, stall};
    EXPECT_EQ(Run(keyText_), 1);
    EXPECT_TRUE(out_.str().ends_with("\nConnection error: " + stall + "\n")) << out_.str();
    EXPECT_TRUE(ListDir(dir_.path()).empty());
    // Otherwise the run below would end in the stall again and not in the write error.
    fake_.failAfterBody.reset();

    fake_.answer = testing::Answered(200, "200 OK", body);
    {
      // The limit is below the 300,000 bytes of contents, so writing fails part of the way. The
      // block ends the limit before the next round.
      const korvel::testing::FileSizeLimit full(100000);
      EXPECT_EQ(Run(keyText_), 1);
    }
    EXPECT_TRUE(out_.str().ends_with("\nError writing file: downloaded_f.bin: File too large\n"))
        << out_.str().substr(out_.str().size() - 120);
    // Get drains the file before it prints "Decrypting...", so a write that fails late is still
    // reported ahead of that line.
    EXPECT_EQ(out_.str().find("Decrypting"), std::string::npos);
    EXPECT_TRUE(ListDir(dir_.path()).empty());
  }
}

}  // namespace
}  // namespace korvel::client
