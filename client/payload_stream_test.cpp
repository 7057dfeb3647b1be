#include "client/payload_stream.hpp"

#include <gtest/gtest.h>

#include "crypto/base64.hpp"

namespace korvel::client {
namespace {

using Kind = PayloadStreamReader::Outcome::Kind;

base::Bytes BytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// What a reader gives for `text` fed in pieces of `pieceSize`, the contents it wrote standing in
// for a file.
struct Read {
  PayloadStreamReader::Outcome outcome;
  base::Bytes written;
};

Read ReadInPieces(std::string_view text, std::size_t pieceSize) {
  Read read;
  PayloadStreamReader reader(
      [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
        read.written.insert(read.written.end(), bytes.begin(), bytes.end());
        return {};
      },
      [&]() -> std::expected<base::Bytes, std::string> { return read.written; });
  for (std::size_t at = 0; at < text.size(); at += pieceSize) {
    EXPECT_TRUE(reader.Add(text.substr(at, pieceSize)).has_value());
  }
  auto outcome = reader.Finish();
  EXPECT_TRUE(outcome.has_value());
  if (outcome) {
    read.outcome = std::move(*outcome);
  }
  return read;
}

// Whatever the shape, the reader ends where ParsePayload on the whole text ends: the same record
// (streamed or not) or the same text as legacy text, byte for byte.
void ExpectSameAsWhole(std::string_view text, bool streams) {
  const auto whole = ParsePayload(text);
  for (const std::size_t pieceSize :
       {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::max<std::size_t>(text.size(), 1)}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    const Read read = ReadInPieces(text, pieceSize);
    const auto& got = read.outcome;
    if (!whole) {
      ASSERT_EQ(got.kind, Kind::kLegacy);
      EXPECT_EQ(got.text, text);
      continue;
    }
    if (streams) {
      ASSERT_EQ(got.kind, Kind::kStreamed);
      EXPECT_EQ(got.filename, whole->Filename);
      EXPECT_EQ(read.written, whole->Data);
    } else {
      ASSERT_EQ(got.kind, Kind::kRecord);
      EXPECT_EQ(got.record.Filename, whole->Filename);
      EXPECT_EQ(got.record.Data, whole->Data);
    }
  }
}

TEST(PayloadStreamReaderTest, StreamsWhatSendersWrite) {
  base::Bytes big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 5));
  }
  const SecurePayload records[] = {
      {"a.txt", BytesOf("hi")},  // one "=" of padding
      {"b", BytesOf("h")},       // two
      {"c", BytesOf("hi!")},     // none
      {"empty", {}},
      {"", BytesOf("no name")},
      {"we\xc3\xafrd <\"name\">\t\\.bin\x01", big},
  };
  for (const SecurePayload& record : records) {
    SCOPED_TRACE(record.Filename);
    ExpectSameAsWhole(MarshalPayload(record), /*streams=*/true);
  }
  // Escapes another writer chooses for the name do not stop the contents streaming.
  for (const std::string text :
       {R"({"filename":"a\"","data":"aGk="})", R"({"filename":"a\\","data":"aGk="})",
        R"({"filename":"a\u0041\/b","data":"aGk="})"}) {
    SCOPED_TRACE(text);
    ExpectSameAsWhole(text, /*streams=*/true);
  }
}

// Texts of other shapes are read whole; where streaming gave up late, the text that had streamed
// is rebuilt exactly, including a padded group whose spare bits are not zero.
TEST(PayloadStreamReaderTest, ReadsAnyOtherTextAsParsePayloadDoes) {
  const std::string cases[] = {
      R"({"filename":"a","data":"aGk=","filename":"b"})",
      R"({"filename":"a","data":"aGk=","data":"Zg=="})",
      R"({"filename":"a","data":"aGk=" })",
      R"({"filename":"a","data":"aGk="} )",
      R"({"filename":"a","data":"aGk="}x)",
      R"({"filename":"a","data":"aGk=")",
      R"({"filename":"a","data":"aGh="} junk)",  // spare bits set: legacy text kept as sent
      R"({"filename":"a","data":"aGk")",
      R"({"filename":"a","data":"aGk="x})",
      R"({"filename":"a","data":"aG\u0073=")",
      R"({"filename":"a","data":"aGkh\naGk="})",
      R"({"filename":"a","data":"aGkhaGk=aGk="})",
      R"({"filename":"a","data":"aG==="})",
      R"({"filename":"a","data":"a==="})",
      R"({"filename":"a","data":"aGkh!"})",
      R"({"filename":"a","data":[104,105]})",
      R"({"filename":"a","data":null})",
      R"({"filename":"a" ,"data":"aGk="})",
      R"({"FILENAME":"a","data":"aGk="})",
      R"({"data":"aGk=","filename":"a"})",
      R"({"filename":"a\x","data":"aGk="})",
      "{\"filename\":\"tab\there\",\"data\":\"\"}",
      "{\"filename\":\"\xff\",\"data\":\"\"}",
      R"({"filename":5,"data":"aGk="})",
      R"({"filename":"a","dat":"aGk="})",
      "",
      "plain legacy text",
      "null",
      "{}",
      "{\"filename\":\"" + std::string(70000, 'n') + "\",\"data\":\"aGk=\"}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    ExpectSameAsWhole(text, /*streams=*/false);
  }
  // A long streamed part, then a second "data" that wins.
  const std::string longData(40000, 'Q');
  ExpectSameAsWhole(R"({"filename":"a","data":")" + longData + R"(","data":"aGk="})", false);
  ExpectSameAsWhole(R"({"filename":"a","data":")" + longData + R"(")", false);
}

// A record cut anywhere is no record: every cut prints as legacy text exactly as it arrived.
TEST(PayloadStreamReaderTest, ATextCutAnywhereIsLegacyText) {
  const std::string full = MarshalPayload({"cut.bin", BytesOf("some contents")});
  for (std::size_t length = 0; length < full.size(); ++length) {
    const Read read = ReadInPieces(full.substr(0, length), 5);
    ASSERT_EQ(read.outcome.kind, Kind::kLegacy) << length;
    ASSERT_EQ(read.outcome.text, full.substr(0, length));
  }
}

TEST(PayloadStreamReaderTest, AFailedWriteIsReported) {
  PayloadStreamReader reader(
      [](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("No space left on device"));
      },
      []() -> std::expected<base::Bytes, std::string> { return base::Bytes{}; });
  EXPECT_TRUE(reader.Add(R"({"filename":"a","data":"aG)").has_value());
  EXPECT_EQ(reader.Filename(), "a");
  const auto added = reader.Add("kh");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "No space left on device");
}

}  // namespace
}  // namespace korvel::client
