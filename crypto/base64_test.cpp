#include "crypto/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korvel::crypto {
namespace {

using base::Bytes;
using namespace std::string_view_literals;

Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

constexpr Base64Alphabet kBoth[] = {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe};

// The text decoded by a stream decoder in pieces of `pieceSize` characters.
std::expected<Bytes, std::string> DecodeInPieces(std::string_view text, Base64Alphabet alphabet,
                                                 std::size_t pieceSize) {
  Base64StreamDecoder decoder(alphabet);
  Bytes out;
  for (std::size_t at = 0; at < text.size(); at += pieceSize) {
    if (auto added = decoder.Add(text.substr(at, pieceSize), out); !added) {
      return std::unexpected(added.error());
    }
  }
  if (auto finished = decoder.Finish(); !finished) {
    return std::unexpected(finished.error());
  }
  return out;
}

// Base64Decode's result, after checking that decoding a copy of the text in place, and decoding
// it in pieces of several sizes, gives the same bytes or the same error.
std::expected<Bytes, std::string> Decode(std::string_view text, Base64Alphabet alphabet) {
  auto decoded = Base64Decode(text, alphabet);
  std::string copy(text);
  const auto inPlace = Base64DecodeInPlace(copy, alphabet);
  if (decoded) {
    EXPECT_TRUE(inPlace.has_value()) << inPlace.error();
    if (inPlace) {
      EXPECT_EQ(Bytes(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(*inPlace)),
                *decoded);
    }
  } else {
    EXPECT_EQ(inPlace ? "decoded" : inPlace.error(), decoded.error());
  }
  for (const std::size_t pieceSize :
       {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::max<std::size_t>(text.size(), 1)}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    EXPECT_EQ(DecodeInPieces(text, alphabet, pieceSize), decoded);
  }
  return decoded;
}

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
  const struct {
    std::string_view plain, encoded;
  } vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto alphabet : kBoth) {
    for (const auto& v : vectors) {
      SCOPED_TRACE(std::string(v.plain));
      EXPECT_EQ(Base64Encode(BytesOf(v.plain), alphabet), v.encoded);
      EXPECT_EQ(Decode(v.encoded, alphabet), BytesOf(v.plain));
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  const Bytes bytes = {0xFB, 0xEF, 0xFF, 0xFB};
  EXPECT_EQ(Base64Encode(bytes, Base64Alphabet::kStandard), "++//+w==");
  EXPECT_EQ(Base64Encode(bytes, Base64Alphabet::kUrlSafe), "--__-w==");
  EXPECT_EQ(Decode("++//+w==", Base64Alphabet::kStandard), bytes);
  EXPECT_EQ(Decode("--__-w==", Base64Alphabet::kUrlSafe), bytes);
}

// Every length up to a few hundred crosses the eight-byte step of the encoder and the
// two-group step of the decoder at every offset and remainder.
TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::mt19937 rng(7);
  for (const auto alphabet : kBoth) {
    for (std::size_t n = 0; n <= 300; ++n) {
      Bytes bytes(n);
      for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(n <= 256 ? i : rng());
      }
      const std::string text = Base64Encode(bytes, alphabet);
      ASSERT_EQ(text.size(), Base64EncodedLength(n));
      ASSERT_EQ(Decode(text, alphabet), bytes) << "length " << n;
    }
  }
  // And around the block size in which text is decoded in place.
  for (const std::size_t n : {3069u, 3072u, 3075u, 3078u, 6147u, 9219u}) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
      bytes[i] = static_cast<std::uint8_t>(rng());
    }
    ASSERT_EQ(Decode(Base64Encode(bytes, Base64Alphabet::kUrlSafe), Base64Alphabet::kUrlSafe),
              bytes)
        << "length " << n;
  }
}

TEST(Base64, EncodeToBuildsOneTextFromPiecesOfThreeBytes) {
  const Bytes bytes = BytesOf("foobar!");
  std::string text(Base64EncodedLength(bytes.size()), '?');
  const std::span<const std::uint8_t> all(bytes);
  Base64EncodeTo(all.first(3), Base64Alphabet::kStandard, {text.data(), 4});
  Base64EncodeTo(all.subspan(3), Base64Alphabet::kStandard, {text.data() + 4, 8});
  EXPECT_EQ(text, "Zm9vYmFyIQ==");
}

TEST(Base64, DecodingSkipsLineBreaksAnywhere) {
  for (const std::string_view text : {"Zm9v\r\nYmFy", "Zm9vYmFy\n", "\r\nZm9vYmFy",
                                      "Z\nm\r9\nv\rY\nm\nF\ry", "Zm9vYmFy\r\n\r\n"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(Decode(text, Base64Alphabet::kStandard), BytesOf("foobar"));
  }
  EXPECT_EQ(Decode("Zm\n8=", Base64Alphabet::kUrlSafe), BytesOf("fo"));
  EXPECT_EQ(Decode("\r\n\n", Base64Alphabet::kUrlSafe), Bytes{});
  // Line breaks only after many clean groups, and before the last one.
  const Bytes many(9000, 0xa5);
  std::string text = Base64Encode(many, Base64Alphabet::kStandard);
  text.insert(8000, "\r\n");
  text.insert(text.size() - 4, "\n");
  EXPECT_EQ(Decode(text, Base64Alphabet::kStandard), many);
}

TEST(Base64, IgnoresTheBitsThatCarryNoData) {
  // "g" and "h" differ in the low four bits, "8" and "9" in the low two: not examined.
  EXPECT_EQ(Decode("Zh==", Base64Alphabet::kStandard), BytesOf("f"));
  EXPECT_EQ(Decode("Zm9=", Base64Alphabet::kStandard), BytesOf("fo"));
  EXPECT_EQ(Decode("Z/==", Base64Alphabet::kStandard), Decode("Zw==", Base64Alphabet::kStandard));
}

// Each malformed text is also tried behind a line break, which takes the decoder's other
// path: both must agree on the fault and on where it is.
TEST(Base64, RejectsMalformedTextNamingTheOffset) {
  const std::string deep = std::string(400, 'A') + "!" + std::string(399, 'A');
  const std::string deeper = std::string(9000, 'A') + "!" + std::string(999, 'A');
  const std::string deeperPadding = std::string(9000, 'A') + "Zg==" + std::string(996, 'A');
  const struct {
    std::string_view text;
    Base64Alphabet alphabet;
    std::string_view fault;
    std::size_t offset;
  } cases[] = {
      {"Zg", Base64Alphabet::kStandard, "incomplete final group (missing \"=\"?)", 2},
      {"Zg=", Base64Alphabet::kStandard, "incomplete final group (missing \"=\"?)", 3},
      {"Zm9vY", Base64Alphabet::kStandard, "incomplete final group (missing \"=\"?)", 5},
      {"Zm9vYmE", Base64Alphabet::kUrlSafe, "incomplete final group (missing \"=\"?)", 7},
      {"Zm9v!", Base64Alphabet::kStandard, "incomplete final group (missing \"=\"?)", 5},
      {"Zm!vYg", Base64Alphabet::kStandard, "illegal character", 2},
      {"Zg=a", Base64Alphabet::kStandard, "misplaced \"=\"", 2},
      {"Z===", Base64Alphabet::kStandard, "misplaced \"=\"", 1},
      {"====", Base64Alphabet::kStandard, "misplaced \"=\"", 0},
      {"Zg==Zg==", Base64Alphabet::kStandard, "misplaced \"=\"", 2},
      {"Zm8=Zm9v", Base64Alphabet::kStandard, "misplaced \"=\"", 3},
      {"Zg==\nZg==", Base64Alphabet::kStandard, "misplaced \"=\"", 2},
      {"Zm 9v", Base64Alphabet::kStandard, "illegal character", 2},
      {"Zm9v\tYmF", Base64Alphabet::kStandard, "illegal character", 4},
      {"Zm9v\xffmFy", Base64Alphabet::kStandard, "illegal character", 4},
      {"Zm9vYmF\0"sv, Base64Alphabet::kStandard, "illegal character", 7},
      {"ab+d", Base64Alphabet::kUrlSafe, "illegal character", 2},
      {"ab/d", Base64Alphabet::kUrlSafe, "illegal character", 2},
      {"ab-d", Base64Alphabet::kStandard, "illegal character", 2},
      {"ab_d", Base64Alphabet::kStandard, "illegal character", 2},
      {"Zm9vYm+=", Base64Alphabet::kUrlSafe, "illegal character", 6},
      {deep, Base64Alphabet::kUrlSafe, "illegal character", 400},
      // Far enough in that the text before the fault is decoded piecewise first.
      {deeper, Base64Alphabet::kUrlSafe, "illegal character", 9000},
      {deeperPadding, Base64Alphabet::kStandard, "misplaced \"=\"", 9002},
  };
  for (const auto& c : cases) {
    for (const std::string_view prefix : {"", "\r\n"}) {
      const std::string text = std::string(prefix) + std::string(c.text);
      SCOPED_TRACE(text.size() < 40 ? text : "long text");
      const auto decoded = Decode(text, c.alphabet);
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), "base64: " + std::string(c.fault) + " at offset " +
                                     std::to_string(c.offset + prefix.size()));
    }
  }
}

}  // namespace
}  // namespace korvel::crypto
