/*
 * Checks the sealer and the opener against each other, and each one's refusals. Most opening tests
 * go through Open, which feeds a stream in chosen piece sizes as a client would and collects the
 * output and the first error in an Opened; KindOf turns that into a word to compare. V2DropTest
 * seals one drop of three chunks for each of its tests, which cut, alter or rearrange copies of
 * it. The sealer tests at the end cover chunk shapes, size limits and sealing in place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/v2_opener.hpp"
#include "crypto/v2_sealer.hpp"

namespace korvel::crypto {
namespace {

using base::Bytes;
using Kind = V2Error::Kind;

Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Repeatable bytes. Without the `i / 251` term the pattern would repeat every 256 bytes and all
// full chunks would be equal; with it, the same position in the next chunk differs by 5 or 6, so a
// mix-up shows.
Bytes Contents(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return out;
}

const Bytes kKey(32, 0x5a);
// 29 bytes long, so 45 when sealed. The size it states does not matter: the opener does not read
// it, and the tests pass the real size to Open.
const Bytes kMetadata = BytesOf(R"({"filename":"a.bin","size":0})");

// What opening a whole stream gave: the metadata, the contents, and the first error, if any.
struct Opened {
  // Metadata and contents keep what came out before an error, so tests can check how far opening
  // got.
  Bytes metadata;
  Bytes contents;
  std::optional<V2Error> error;
  // The longest span a single Feed returned.
  std::size_t largestOutput = 0;
};

// Feeds `sealed` in pieces of the sizes given (cycled; the whole at once if none), telling the
// opener `size` after the metadata, then ends the stream.
Opened Open(const Bytes& key, std::span<const std::uint8_t> sealed, std::uint64_t size,
            const std::vector<std::size_t>& pieces = {}) {
  Opened result;
  auto opener = V2Opener::Start(key);
  if (!opener) {
    result.error = opener.error();
    return result;
  }
  for (std::size_t n = 0; !sealed.empty(); ++n) {
    // Piece sizes must be positive: a list of zeros would never use up the stream.
    const std::size_t take =
        pieces.empty() ? sealed.size() : std::min(sealed.size(), pieces[n % pieces.size()]);
    auto piece = sealed.first(take);
    sealed = sealed.subspan(take);
    // Feed returns as soon as something opens, so the rest of the piece is offered again.
    while (!piece.empty()) {
      const auto out = opener->Feed(piece);
      if (!out) {
        result.error = out.error();
        return result;
      }
      // A call that neither takes nor yields anything would keep this loop spinning.
      EXPECT_TRUE(out->consumed > 0 || out->kind != V2Opener::Output::kNothing);
      piece = piece.subspan(out->consumed);
      result.largestOutput = std::max(result.largestOutput, out->bytes.size());
      if (out->kind == V2Opener::Output::kMetadata) {
        // Metadata has to come out once and ahead of any contents.
        EXPECT_TRUE(result.metadata.empty() && result.contents.empty());
        result.metadata.assign(out->bytes.begin(), out->bytes.end());
        // Given at once, because the rest of this same piece may already hold chunk bytes.
        EXPECT_TRUE(opener->ExpectSize(size));
      } else if (out->kind == V2Opener::Output::kContents) {
        EXPECT_FALSE(out->bytes.empty());
        result.contents.insert(result.contents.end(), out->bytes.begin(), out->bytes.end());
      }
    }
  }
  // An error from Finish does not return early, so the count below is compared for truncated
  // streams as well.
  if (auto finished = opener->Finish(); !finished) {
    result.error = finished.error();
  }
  EXPECT_EQ(opener->ContentsOpened(), result.contents.size());
  return result;
}

// Named so that a failing comparison reads well; in V2Error::Kind's order.
std::string KindOf(const Opened& opened) {
  static constexpr std::array<const char*, 9> kNames = {"key length", "not v2",    "wrong key",
                                                        "corrupt",    "truncated", "trailing",
                                                        "too large",  "usage",     "internal"};
  // Stops the build when a kind is added without a name. The names must also follow the enum's
  // order, which this does not check.
  static_assert(static_cast<std::size_t>(Kind::kInternal) + 1 == kNames.size());
  return opened.error ? kNames[static_cast<std::size_t>(opened.error->kind)] : "opened";
}

TEST(V2Test, RoundTripsAtChunkEdgesInAnyPieceSizes) {
  // The empty set passes whole chunks straight from the input. The others make chunks straddle
  // pieces: the prefix comes first, so even pieces of one sealed chunk's size do not line up with
  // the chunks.
  const std::vector<std::vector<std::size_t>> pieceSets = {
      {}, {1}, {7, 65552, 3}, {kV2SealedChunkSize}, {kV2SealedChunkSize + 1}, {16384}};
  // Zero is one empty chunk, 65,536 one full chunk, 65,537 a second chunk of one byte, 131,072 two
  // full chunks, and 200,000 three full ones and 3,392 bytes.
  for (const std::size_t size : {0UZ, 1UZ, 65535UZ, 65536UZ, 65537UZ, 131072UZ, 200000UZ}) {
    const Bytes contents = Contents(size);
    const auto sealed = SealV2(kKey, kMetadata, contents);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(sealed->size(), V2SealedSize(size, kMetadata.size()));
    EXPECT_EQ(SealedFormatOf(sealed->front()), SealedFormat::kV2);
    for (const auto& pieces : pieceSets) {
      if (size > 70000 && pieces == std::vector<std::size_t>{1}) continue;  // slow, adds nothing
      const Opened opened = Open(kKey, *sealed, size, pieces);
      ASSERT_EQ(KindOf(opened), "opened") << size << ": " << opened.error->message;
      EXPECT_EQ(opened.metadata, kMetadata);
      EXPECT_EQ(opened.contents, contents) << size;
      // Metadata and a chunk's contents share the limit of 65,536 bytes.
      EXPECT_LE(opened.largestOutput, kV2MaxMetadataSize);
    }
  }
}

TEST(V2Test, RandomPieceSizesGiveTheSameResult) {
  // Four full chunks and a last one of 37,856 bytes.
  const Bytes contents = Contents(300000);
  const Bytes sealed = *SealV2(kKey, kMetadata, contents);
  // The seed is fixed, so a failing round can be repeated.
  std::mt19937 random(20261216);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> pieces;
    for (int i = 0; i < 64; ++i) {
      // Mostly small pieces, as the network gives them, now and then a large one.
      const std::size_t limit = random() % 8 == 0 ? 200000 : 3000;
      // Adding 1 rules out empty pieces.
      pieces.push_back(1 + random() % limit);
    }
    const Opened opened = Open(kKey, sealed, contents.size(), pieces);
    ASSERT_EQ(KindOf(opened), "opened") << round;
    EXPECT_EQ(opened.contents, contents) << round;
  }
}

TEST(V2Test, FormatIsToldByTheFirstByte) {
  EXPECT_EQ(SealedFormatOf(0x8b), SealedFormat::kV2);
  // v1 sealed text is URL-safe base64: none of its characters is 0x8b.
  for (const char c : std::string_view("AZaz09-_=\r\n")) {
    EXPECT_EQ(SealedFormatOf(static_cast<std::uint8_t>(c)), SealedFormat::kV1) << c;
  }
}

// Key and metadata are the same for both, so only the salt can make the prefixes differ.
TEST(V2Test, SaltIsFreshForEveryDrop) {
  const auto a = V2Sealer::Start(kKey, kMetadata);
  const auto b = V2Sealer::Start(kKey, kMetadata);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(std::ranges::equal(a->Prefix(), b->Prefix()));
}

TEST(V2Test, KeysOfTheWrongLengthAreRefused) {
  // 16 and 24 bytes are valid AES key lengths but are refused here as well; 31 and 33 miss by one.
  for (const std::size_t length : {0UZ, 16UZ, 24UZ, 31UZ, 33UZ}) {
    const Bytes key(length, 1);
    const auto sealer = V2Sealer::Start(key, kMetadata);
    ASSERT_FALSE(sealer);
    EXPECT_EQ(sealer.error().kind, Kind::kKeyLength) << length;
    const auto opener = V2Opener::Start(key);
    ASSERT_FALSE(opener);
    EXPECT_EQ(opener.error().kind, Kind::kKeyLength) << length;
  }
}

// A drop of three chunks (65,536, 65,536 and 18,928 bytes) and where its parts begin.
class V2DropTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 150000;
  // Must stay declared before `sealed_`, which is built from it, as members are initialized in
  // order of declaration.
  const Bytes contents_ = Contents(kSize);
  const Bytes sealed_ = *SealV2(kKey, kMetadata, contents_);
  const std::size_t prefix_ = kV2HeaderSize + kMetadata.size() + kV2TagSize;

  // Holds because every chunk before the last has the same sealed size. For index 3 it points past
  // the end of the drop.
  std::size_t ChunkAt(std::size_t i) const { return prefix_ + i * kV2SealedChunkSize; }

  Bytes Chunk(std::size_t i) const {
    // The last chunk is shorter than a full one, so its end is clamped to the drop's.
    const std::size_t end = std::min(ChunkAt(i + 1), sealed_.size());
    return Bytes(sealed_.begin() + ChunkAt(i), sealed_.begin() + end);
  }

  // The small pieces send each full chunk through the opener's gathering, and the size told is the
  // true one even when the bytes were changed.
  Opened OpenSealed(const Bytes& sealed) const { return Open(kKey, sealed, kSize, {4096}); }
};

TEST_F(V2DropTest, WrongKeyFailsBeforeAnythingOpens) {
  const Bytes otherKey(32, 0xa5);
  const Opened opened = Open(otherKey, sealed_, kSize);
  EXPECT_EQ(KindOf(opened), "wrong key");
  // Empty metadata shows that the commitment stopped the opener ahead of any decryption.
  EXPECT_TRUE(opened.metadata.empty());
  // The header alone is enough to tell.
  auto opener = V2Opener::Start(otherKey);
  const auto out = opener->Feed(std::span(sealed_).first(kV2HeaderSize));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Kind::kWrongKey);
}

// If the failure were not stored, Finish would report a header cut short instead of the first
// error.
TEST_F(V2DropTest, OtherBytesFailOnTheirFirstByte) {
  auto opener = V2Opener::Start(kKey);
  const auto out = opener->Feed(BytesOf("AAECAwQF"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Kind::kNotV2);
  // And it stays failed.
  EXPECT_EQ(opener->Finish().error().kind, Kind::kNotV2);
}

TEST_F(V2DropTest, AStreamCutShortIsTruncated) {
  // With a cut at 0 nothing is fed and Finish alone reports it. At `prefix_` the size has been
  // given already, so the opener is waiting for chunk 0. Sixteen bytes into the last chunk there
  // is a tag's worth of data, but the chunk is still incomplete.
  const std::vector<std::size_t> cuts = {
      0,
      1,
      8,
      kV2HeaderSize - 1,
      kV2HeaderSize,
      kV2HeaderSize + 1,
      prefix_,  // right after the metadata
      prefix_ + 1,
      ChunkAt(1) - 1,
      ChunkAt(1),  // at chunk boundaries: the last chunk is missing
      ChunkAt(2),
      ChunkAt(2) + kV2TagSize,
      sealed_.size() - 1};
  for (const std::size_t cut : cuts) {
    const Opened opened = OpenSealed(Bytes(sealed_.begin(), sealed_.begin() + cut));
    EXPECT_EQ(KindOf(opened), "truncated") << "cut at " << cut;
    EXPECT_LE(opened.contents.size(), cut);
  }
}

TEST_F(V2DropTest, ChangedReorderedOrAppendedBytesFail) {
  // Flips one bit. In byte 75, the length's lowest, this turns 45 (0x2d) into 61 (0x3d): an
  // allowed length that takes in bytes of chunk 0 and fails at the tag.
  const auto flip = [&](std::size_t at) {
    Bytes b = sealed_;
    b[at] ^= 0x10;
    return b;
  };
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes prefix(sealed_.begin(), sealed_.begin() + static_cast<std::ptrdiff_t>(prefix_));
  // Its parts have the same sizes and nonces as this drop's, so only the different keys can make
  // them fail.
  const Bytes otherDrop = *SealV2(kKey, kMetadata, contents_);  // same key, another salt
  // Rewrites the length field in big-endian order. The cases use 15, one below a tag, and 65,553,
  // one over the limit.
  const auto withLength = [&](std::uint32_t length) {
    Bytes b = sealed_;
    for (std::size_t i = 0; i < 4; ++i)
      b[72 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return b;
  };
  struct Case {
    const char* what;
    Bytes sealed;
    std::string kind;
  };
  // Salt and commitment damage reads as a wrong key, since both feed the commitment check. Swapped
  // or repeated chunks are whole but meet the nonce of another index. With the middle chunk left
  // out, 18,944 bytes arrive where 65,552 are wanted, so the opener is still waiting at the end.
  // The 18,944 bytes taken from the other drop are its last chunk, 18,928 + 16.
  const std::vector<Case> cases = {
      {"a bit of the salt", flip(20), "wrong key"},
      {"a bit of the commitment", flip(50), "wrong key"},
      {"a bit of the metadata length", flip(75), "corrupt"},
      {"metadata length below a tag", withLength(15), "corrupt"},
      {"metadata length over the limit", withLength(65553), "too large"},
      {"a bit of the metadata", flip(kV2HeaderSize + 3), "corrupt"},
      {"a bit of chunk 0", flip(ChunkAt(0) + 100), "corrupt"},
      {"a bit of the middle chunk's tag", flip(ChunkAt(2) - 1), "corrupt"},
      {"a bit of the last chunk", flip(sealed_.size() - 20), "corrupt"},
      {"chunks 0 and 1 swapped", join({prefix, Chunk(1), Chunk(0), Chunk(2)}), "corrupt"},
      {"chunk 0 twice", join({prefix, Chunk(0), Chunk(0), Chunk(1), Chunk(2)}), "corrupt"},
      // Shorter than the size says: the stream ends where chunk 1 should go on.
      {"the middle chunk left out", join({prefix, Chunk(0), Chunk(2)}), "truncated"},
      {"the last chunk twice", join({sealed_, Chunk(2)}), "trailing"},
      {"one byte appended", join({sealed_, Bytes{0}}), "trailing"},
      {"another drop's chunk",
       join({prefix, Chunk(0), Chunk(1), Bytes(otherDrop.end() - 18944, otherDrop.end())}),
       "corrupt"},
      {"another drop's metadata",
       join({Bytes(sealed_.begin(), sealed_.begin() + kV2HeaderSize),
             Bytes(otherDrop.begin() + kV2HeaderSize, otherDrop.begin() + prefix_), Chunk(0),
             Chunk(1), Chunk(2)}),
       "corrupt"},
  };
  for (const Case& c : cases) {
    const Opened opened = OpenSealed(c.sealed);
    EXPECT_EQ(KindOf(opened), c.kind) << c.what;
  }
}

TEST_F(V2DropTest, ASizeThatDisagreesWithTheChunksFails) {
  // 149,999 makes the last chunk one byte short, so its tag is read from the wrong place. 150,001
  // waits for a byte that does not come. 131,072 expects chunk 1 to be the last, and 0 expects a
  // first chunk of 16 bytes. The kinds differ, so the test asks only that opening fails.
  for (const std::uint64_t size : {kSize - 1, kSize + 1, std::uint64_t{131072}, std::uint64_t{0}}) {
    const Opened opened = Open(kKey, sealed_, size, {});
    EXPECT_NE(KindOf(opened), "opened") << size;
  }
}

TEST_F(V2DropTest, TheSizeIsGivenOnceAfterTheMetadata) {
  auto opener = V2Opener::Start(kKey);
  // The refusal does not spoil the opener: the feed below still yields the metadata.
  EXPECT_EQ(opener->ExpectSize(kSize).error().kind, Kind::kUsage);  // too early
  // The whole drop is offered, yet Feed stops at the metadata and reports just the prefix as
  // consumed.
  auto out = opener->Feed(sealed_);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->kind, V2Opener::Output::kMetadata);
  EXPECT_EQ(out->consumed, prefix_);
  // Feeding on without the size is the caller's mistake.
  const auto early = opener->Feed(std::span(sealed_).subspan(prefix_));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, Kind::kUsage);

  // A new opener is needed, as the first one now stays failed.
  auto other = V2Opener::Start(kKey);
  ASSERT_EQ(other->Feed(sealed_)->kind, V2Opener::Output::kMetadata);
  // One byte more than 2^32 full chunks hold, which needs one chunk over the limit.
  const auto huge = other->ExpectSize(kV2MaxChunks * kV2ChunkSize + 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, Kind::kTooLarge);
}

TEST(V2SealerTest, RefusesChunksOutOfShapeAndMetadataTooLarge) {
  const Bytes full(kV2ChunkSize, 1);
  const Bytes part(100, 1);
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, bool>> chunks;  // plaintext size, last
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"a short middle chunk", {{100, false}}, Kind::kUsage},
      {"a last chunk too long", {{kV2ChunkSize + 1, true}}, Kind::kUsage},
      {"an empty last chunk after another", {{kV2ChunkSize, false}, {0, true}}, Kind::kUsage},
      {"a chunk after the last", {{100, true}, {100, true}}, Kind::kUsage},
  };
  // One byte longer than a chunk, so that every size in the cases can be cut from it.
  const Bytes big(kV2ChunkSize + 1, 1);
  for (const Case& c : cases) {
    // A fresh sealer for each case, because an error would carry over into the next.
    auto sealer = V2Sealer::Start(kKey, kMetadata);
    std::optional<V2Error> error;
    for (const auto& [size, last] : c.chunks) {
      const auto sealed = sealer->SealChunk(std::span(big).first(size), last);
      if (!sealed) {
        error = sealed.error();
        break;
      }
    }
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->kind, c.kind) << c.what;
  }

  auto sealer = V2Sealer::Start(kKey, kMetadata);
  // 115 bytes, where 100 of plaintext and the tag need 116.
  Bytes small(part.size() + kV2TagSize - 1);
  EXPECT_EQ(sealer->SealChunk(part, true, small).error().kind, Kind::kUsage);

  // Tries both sides of the limit: 65,536 bytes are accepted and one more is refused.
  const Bytes longest(kV2MaxMetadataSize, 'x');
  EXPECT_TRUE(V2Sealer::Start(kKey, longest));
  const Bytes tooLong(kV2MaxMetadataSize + 1, 'x');
  EXPECT_EQ(V2Sealer::Start(kKey, tooLong).error().kind, Kind::kTooLarge);
}

TEST(V2SealerTest, SealsInPlaceAsIntoAnotherBuffer) {
  // One salt for both sealers gives them the same keys, so equal chunks must seal to equal bytes.
  const std::array<std::uint8_t, kV2SaltSize> salt{};
  auto a = V2Sealer::StartWithSaltForVectors(kKey, kMetadata, salt);
  auto b = V2Sealer::StartWithSaltForVectors(kKey, kMetadata, salt);
  const Bytes plain = Contents(kV2ChunkSize);
  const auto sealed = a->SealChunk(plain, false);
  Bytes inPlace(kV2SealedChunkSize);
  std::copy(plain.begin(), plain.end(), inPlace.begin());
  // The input is the first 65,536 bytes of the 65,552-byte output. Both start at the same byte,
  // the one overlap that is allowed.
  ASSERT_EQ(b->SealChunk(std::span(inPlace).first(kV2ChunkSize), false, inPlace),
            kV2SealedChunkSize);
  EXPECT_TRUE(std::ranges::equal(*sealed, inPlace));
}

TEST(V2SealerTest, TheLongestMetadataOpens) {
  // Sealed, this is 65,552 bytes and fills the opener's buffer to its last byte, gathered from
  // pieces of 1,000.
  const Bytes metadata(kV2MaxMetadataSize, 'm');
  const Bytes sealed = *SealV2(kKey, metadata, Contents(10));
  const Opened opened = Open(kKey, sealed, 10, {1000});
  ASSERT_EQ(KindOf(opened), "opened");
  EXPECT_EQ(opened.metadata, metadata);
}

}  // namespace
}  // namespace korvel::crypto
