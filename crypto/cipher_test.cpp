/*
 * Checks sealing, opening and key texts through the public functions. Results are turned into
 * strings by Opens, Fails and Describe, so that one comparison covers plaintext, error kind and
 * message. The edge cases run each text through Decrypt and DecryptInPlace, and through Opener at
 * several piece sizes when the key has 32 bytes, and expect the same outcome. Sealing draws a
 * random nonce, so its output is tested by opening it again and by its length and alphabet, while
 * opening is also held against fixed vectors.
 */
#include "crypto/cipher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::crypto {
namespace {

using base::Bytes;

// Spelled out here, so that changing the message in the cipher code makes these tests fail.
const std::string kAuthFailed = "cipher: message authentication failed";

Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads two digits per byte, so "ab6e" gives 0xab, 0x6e. An odd last digit is dropped, and stoi
// throws on a pair that does not start with a hex digit.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::string UrlSafe(const Bytes& bytes) { return Base64Encode(bytes, Base64Alphabet::kUrlSafe); }

using Kind = CipherError::Kind;

// There is no default case, so a compiler can warn when a new kind is not named here.
std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kNotBase64:
      return "not base64";
    case Kind::kKeyLength:
      return "key size";
    case Kind::kTooShort:
      return "too short";
    case Kind::kAuthentication:
      return "authentication";
    case Kind::kInternal:
      return "internal";
  }
  return "?";
}

// Results as readable text, so a failing comparison shows what came out.
std::string Opens(const Bytes& plaintext) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The prefix keeps an empty plaintext distinct from an error.
  std::string s = "plaintext: ";
  for (const std::uint8_t b : plaintext) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}
std::string Fails(const std::string& error) { return "error: " + error; }
// Includes the kind, so the right message with the wrong kind still fails a comparison.
std::string Fails(Kind kind, const std::string& error) {
  return "error (" + KindName(kind) + "): " + error;
}

std::string Describe(const std::expected<Bytes, std::string>& result) {
  return result ? Opens(*result) : Fails(result.error());
}
// The overload for the opening functions, whose errors carry a kind; the one above serves
// DecodeKeyText, whose errors are plain strings.
std::string Describe(const std::expected<Bytes, CipherError>& result) {
  return result ? Opens(*result) : Fails(result.error().kind, result.error().message);
}

// DecryptInPlace on a copy of `text`, its plaintext copied out.
std::expected<Bytes, CipherError> OpenInPlace(std::string text, const Bytes& key) {
  const auto opened = DecryptInPlace(text, key);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  // The view points into the local `text`, so its bytes must be copied before the function
  // returns.
  return Bytes(opened->begin(), opened->end());
}

// An Opener fed `text` in pieces of `pieceSize` characters, its plaintext gathered.
std::expected<Bytes, CipherError> OpenInPieces(std::string_view text, const Bytes& key,
                                               std::size_t pieceSize) {
  auto opener = Opener::Start(key);
  if (!opener) {
    return std::unexpected(opener.error());
  }
  Bytes plain;
  // `pieceSize` must not be 0, or the loop would not advance. The last substr is cut short at the
  // end of the text, and for an empty text only Finish runs.
  for (std::size_t at = 0; at < text.size(); at += pieceSize) {
    if (auto added = opener->Add(text.substr(at, pieceSize), plain); !added) {
      return std::unexpected(added.error());
    }
  }
  // The gathered plaintext is returned only once the tag has been checked.
  if (auto finished = opener->Finish(); !finished) {
    return std::unexpected(finished.error());
  }
  return plain;
}

// Builds one table of texts, keys and expected outcomes, then opens each entry in every way that
// applies, so the one-shot and piecewise paths cannot drift apart in results or errors.
TEST(Cipher, OpeningEdgeCases) {
  const Bytes key = *GenerateKey();
  const Bytes otherKey = *GenerateKey();
  const Bytes key31(31, 0x5a);
  // 16 bytes seal to 44, so the text ends in one "=".
  const Bytes plain = BytesOf("attack at dawn!!");
  const std::string sealed = *Encrypt(plain, key);
  const std::string resealed = *Encrypt(plain, key);
  // The raw 44 bytes are the base for the shortened and altered texts below, which are encoded
  // again so that only the cipher can object to them.
  const Bytes sealedBytes = *Base64Decode(sealed, Base64Alphabet::kUrlSafe);
  ASSERT_EQ(sealed.back(), '=');

  struct Case {
    std::string name;
    std::string text;
    Bytes key;
    std::string want;
  };
  // Offsets in the base64 messages count characters of the text. The sealed text has 60, so
  // without its "=" the error is at 59, just past the last one.
  std::vector<Case> cases = {
      {"sealed text opens", sealed, key, Opens(plain)},
      {"a second sealing opens too", resealed, key, Opens(plain)},
      {"trailing line feed", sealed + "\n", key, Opens(plain)},
      {"line breaks inside", sealed.substr(0, 21) + "\r\n" + sealed.substr(21), key, Opens(plain)},
      {"line break among the nonce's characters", sealed.substr(0, 5) + "\n" + sealed.substr(5),
       key, Opens(plain)},
      {"empty plaintext", *Encrypt({}, key), key, Opens({})},
      {"other key", sealed, otherKey, Fails(Kind::kAuthentication, kAuthFailed)},
      {"standard alphabet '+'", "+" + sealed.substr(1), key,
       Fails(Kind::kNotBase64, "base64: illegal character at offset 0")},
      {"standard alphabet '/'", sealed.substr(0, 30) + "/" + sealed.substr(31), key,
       Fails(Kind::kNotBase64, "base64: illegal character at offset 30")},
      {"trailing '=' removed", sealed.substr(0, sealed.size() - 1), key,
       Fails(Kind::kNotBase64, "base64: incomplete final group (missing \"=\"?) at offset 59")},
      {"31-byte key", sealed, key31,
       Fails(Kind::kKeyLength, "cipher: invalid key size 31 (want 16, 24 or 32 bytes)")},
      {"31-byte key, undecodable text: decoding comes first",
       sealed.substr(0, 10) + "*" + sealed.substr(11), key31,
       Fails(Kind::kNotBase64, "base64: illegal character at offset 10")},
      {"empty text", "", key, Fails(Kind::kTooShort, "ciphertext too short")},
      {"11 decoded bytes", UrlSafe(Bytes(sealedBytes.begin(), sealedBytes.begin() + 11)), key,
       Fails(Kind::kTooShort, "ciphertext too short")},
  };
  // Too short to hold nonce and tag, but long enough for a nonce: an authentication failure.
  for (std::size_t n = 12; n <= 27; ++n) {
    // 12 bytes leave nothing after the nonce, and 27 leave 15, one short of a tag.
    cases.push_back(
        {std::to_string(n) + " decoded bytes",
         UrlSafe(Bytes(sealedBytes.begin(), sealedBytes.begin() + static_cast<long>(n))), key,
         Fails(Kind::kAuthentication, kAuthFailed)});
  }
  // Covers all 352 bits: 0 to 95 lie in the nonce, 96 to 223 in the ciphertext and 224 to 351 in
  // the tag. A changed nonce is caught too, because the tag depends on it.
  for (std::size_t bit = 0; bit < 8 * sealedBytes.size(); ++bit) {
    Bytes flipped = sealedBytes;
    // Bit 9, for example, is byte 1 with mask 2.
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    cases.push_back({"bit " + std::to_string(bit) + " flipped", UrlSafe(flipped), key,
                     Fails(Kind::kAuthentication, kAuthFailed)});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(Decrypt(c.text, c.key)), c.want);
    EXPECT_EQ(Describe(OpenInPlace(c.text, c.key)), c.want) << "in place";
    if (c.key.size() == kKeySize) {  // an opener refuses a bad key before it sees any text
      // Single characters split every base64 group, the nonce and the tag. Pieces of 5 drift
      // against the groups of 4. The size plus one gives the whole text in one Add and stays above
      // 0 for the empty text.
      for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{5}, c.text.size() + 1}) {
        EXPECT_EQ(Describe(OpenInPieces(c.text, c.key, pieceSize)), c.want)
            << "in pieces of " << pieceSize;
      }
    }
  }
  // The loop skips the opener for the 31-byte key, so its refusal at Start is checked here.
  const auto refused = Opener::Start(key31);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::kKeyLength);
}

TEST(Cipher, SealedTextIsUrlSafeBase64TwentyEightBytesLonger) {
  const Bytes key = *GenerateKey();
  // The range passes through every remainder modulo 3 many times, so texts with no, one and two
  // "=" all occur.
  for (std::size_t n = 0; n <= 70; ++n) {
    const Bytes plain(n, 0xff);
    const std::string text = *Encrypt(plain, key);
    // The length is worked out by hand, not with SealedTextLength, so the check stands on its own.
    // For n = 0 it is 4 * (30 / 3) = 40.
    ASSERT_EQ(text.size(), 4 * ((n + 28 + 2) / 3)) << "plaintext of " << n;
    ASSERT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
        std::string::npos);
    ASSERT_EQ(Base64Decode(text, Base64Alphabet::kUrlSafe)->size(), n + 28);
  }
  EXPECT_EQ(Encrypt({}, key)->size(), 40u);
}

// Key and plaintext are the same both times, so a difference can come only from the nonce. Two
// random 12-byte nonces being equal by chance is too unlikely to matter.
TEST(Cipher, EverySealingDrawsAFreshNonce) {
  const Bytes key = *GenerateKey();
  const Bytes plain = BytesOf("same text");
  const std::string a = *Encrypt(plain, key);
  const std::string b = *Encrypt(plain, key);
  // The first 16 characters are the nonce.
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
}

// Sealing works through fixed-size pieces; these sizes land on and around their edges.
TEST(Cipher, LongPlaintextsRoundTrip) {
  const Bytes key = *GenerateKey();
  // The sealer's working size is 24576 bytes, and 49152 is twice that. 1 << 20 fills it 42 times
  // and leaves 16384 bytes over.
  for (const std::size_t n : {24575u, 24576u, 24577u, 49152u, 49153u, 1u << 20}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The shifted term keeps chunks from looking alike. Without it the pattern would repeat
      // every 256 bytes; with it, bytes 24576 apart differ by 48, so a repeated or swapped chunk
      // is noticed.
      plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    }
    const auto text = Encrypt(plain, key);
    ASSERT_TRUE(text.has_value());
    const auto opened = Decrypt(*text, key);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_TRUE(*opened == plain) << "plaintext of " << n;
    EXPECT_TRUE(OpenInPlace(*text, key) == plain) << "plaintext of " << n << ", in place";
    // From 49152 bytes on the text is longer than one piece: it has 65576 characters, so the
    // second piece holds just 40.
    EXPECT_TRUE(OpenInPieces(*text, key, 65536) == plain) << "plaintext of " << n << ", in pieces";
  }
}

// A plaintext sealed piece by piece opens to the pieces joined, whatever their sizes: pieces
// that leave one or two bytes over for the next, empty pieces, pieces across the sealer's
// working size.
TEST(Cipher, SealerSealsPiecesAsOneText) {
  const Bytes key = *GenerateKey();
  Bytes plain(60000);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    plain[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  }
  // Each entry lists the first pieces; the rest of the 60000 bytes follows in one last Add. So {}
  // is a single piece, {59999} leaves one byte for the end, and {30000, 30000} ends with an empty
  // piece.
  const std::vector<std::vector<std::size_t>> splits = {
      {},      {0},           {1}, {2, 0, 1}, {1, 1, 1, 1, 1}, {24575, 2}, {24576, 24577},
      {59999}, {30000, 30000}};
  for (const auto& split : splits) {
    SCOPED_TRACE(::testing::PrintToString(split));
    auto sealer = Sealer::Start(key, plain.size());
    ASSERT_TRUE(sealer.has_value());
    std::size_t at = 0;
    for (const std::size_t size : split) {
      ASSERT_TRUE(sealer->Add({plain.data() + at, size}).has_value());
      at += size;
    }
    ASSERT_TRUE(sealer->Add({plain.data() + at, plain.size() - at}).has_value());
    const auto text = sealer->Finish();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), Base64EncodedLength(plain.size() + 28));
    EXPECT_TRUE(Decrypt(*text, key) == plain);
    // The first Finish took the state away, so a second one has to fail.
    EXPECT_FALSE(sealer->Finish().has_value()) << "a sealer seals one text";
  }
}

// Text taken out as it is made, after any piece, joins up to the text sealed in one go.
TEST(Cipher, SealerHandsOutItsTextAsItGrows) {
  const Bytes key = *GenerateKey();
  Bytes plain(100000);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    plain[i] = static_cast<std::uint8_t>(i * 13 + (i >> 7));
  }
  // 1000 leaves a remainder of 1 modulo 3, so the bytes left over run through 1, 2 and 0 from
  // piece to piece. 24577 is one more than the working size.
  for (const std::size_t pieceSize : {std::size_t{1000}, std::size_t{24577}, plain.size()}) {
    SCOPED_TRACE(pieceSize);
    // A hint of 0 shows that the hint does not limit how much can be sealed.
    auto sealer = Sealer::Start(key, 0);
    ASSERT_TRUE(sealer.has_value());
    std::string text;
    // Taken before any plaintext is added, so only the 12 nonce bytes can be there, as 16
    // characters.
    sealer->MoveTextTo(text);
    EXPECT_EQ(text.size(), 16u) << "the nonce goes first";
    for (std::size_t at = 0; at < plain.size(); at += pieceSize) {
      ASSERT_TRUE(
          sealer->Add({plain.data() + at, std::min(pieceSize, plain.size() - at)}).has_value());
      sealer->MoveTextTo(text);
    }
    // Finish returns only what was not moved out before: the last leftover bytes and the tag.
    const auto rest = sealer->Finish();
    ASSERT_TRUE(rest.has_value());
    text += *rest;
    EXPECT_EQ(text.size(), Base64EncodedLength(plain.size() + 28));
    EXPECT_TRUE(Decrypt(text, key) == plain);
  }
}

TEST(Cipher, KeyLengthChoosesTheAesVariant) {
  const Bytes key32 = *GenerateKey();
  for (const std::size_t size : {16u, 24u, 32u}) {
    SCOPED_TRACE(size);
    // The shorter keys are the beginning of the 32-byte one, so code that cut a key down would
    // wrongly open the text with `key32` below.
    const Bytes key(key32.begin(), key32.begin() + static_cast<long>(size));
    const std::string text = *Encrypt(BytesOf("hello"), key);
    EXPECT_EQ(Describe(Decrypt(text, key)), Opens(BytesOf("hello")));
    // The key is used whole, never cut down or padded to another size.
    if (size != 32) {
      EXPECT_EQ(Describe(Decrypt(text, key32)), Fails(Kind::kAuthentication, kAuthFailed));
    }
  }
}

TEST(Cipher, EncryptRefusesKeysAesCannotUse) {
  // Takes in the empty key, the neighbours of valid lengths such as 15, 31 and 33, and twice the
  // longest.
  for (const std::size_t size : {0u, 1u, 15u, 31u, 33u, 64u}) {
    const auto text = Encrypt(BytesOf("hello"), Bytes(size, 1));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(),
              "cipher: invalid key size " + std::to_string(size) + " (want 16, 24 or 32 bytes)");
  }
}

// Published AES-GCM test cases (96-bit IV, no associated data), laid out as nonce |
// ciphertext | tag: opening them proves we agree with every other correct implementation.
TEST(Cipher, OpensPublishedGcmVectors) {
  const struct {
    const char* name;
    std::string_view key, iv, plaintext, ciphertext, tag;
  } vectors[] = {
      {"AES-128 test case 2", "00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {"AES-256 test case 13", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"AES-256 test case 14", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"AES-256 test case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  // The vectors are used for opening only: Encrypt draws its own nonce, so it cannot be made to
  // reproduce a given text.
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const std::string text =
        UrlSafe(Concat({FromHex(v.iv), FromHex(v.ciphertext), FromHex(v.tag)}));
    EXPECT_EQ(Describe(Decrypt(text, FromHex(v.key))), Opens(FromHex(v.plaintext)));
  }
}

TEST(Cipher, GenerateKeyGivesFreshThirtyTwoByteKeys) {
  const auto a = GenerateKey();
  const auto b = GenerateKey();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), kKeySize);
  EXPECT_NE(*a, *b);
}

TEST(KeyText, IsFortyFourCharactersEndingInOneEquals) {
  const Bytes key = *GenerateKey();
  const std::string text = EncodeKeyText(key);
  EXPECT_EQ(text.size(), 44u);
  // 32 bytes are ten groups of three and two bytes more: 40 characters, then three and the padding
  // at index 43.
  EXPECT_EQ(text.find('='), 43u);
  EXPECT_EQ(DecodeKeyText(text), key);
}

// 32 bytes fill 256 of the 258 bits of 43 characters: the 43rd carries two free bits.
TEST(KeyText, TheFreeBitsOfThe43rdCharacterAreIgnored) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int round = 0; round < 8; ++round) {
    const Bytes key = *GenerateKey();
    const std::string text = EncodeKeyText(key);
    // The first 42 characters carry 252 bits, so this one holds the last 4 bits of the key above
    // its two free ones.
    const std::size_t value = kAlphabet.find(text[42]);
    // The encoder leaves the free bits at zero, so the changes 1 to 3 below each give a different
    // character.
    ASSERT_EQ(value & 3, 0u);
    for (std::size_t change = 1; change < 4; ++change) {
      std::string variant = text;
      variant[42] = kAlphabet[value ^ change];
      EXPECT_EQ(DecodeKeyText(variant), key) << variant;
    }
    // Bit 2 is the lowest bit of the last key byte, so this text must decode to another key.
    std::string dataBitChanged = text;
    dataBitChanged[42] = kAlphabet[value ^ 4];
    EXPECT_NE(DecodeKeyText(dataBitChanged), key);
  }
}

// Rejected texts show both kinds of error: a bad base64 text is reported with the decoder's
// message and offset, and one that decodes cleanly to a wrong length with the byte count.
TEST(KeyText, DecodeAcceptsOnlyAesKeyLengths) {
  const Bytes key = *GenerateKey();
  const std::string text = EncodeKeyText(key);
  const struct {
    std::string name, text, want;
  } cases[] = {
      {"trailing line break", text + "\r\n", Opens(key)},
      {"16-byte key", EncodeKeyText(Bytes(16, 7)), Opens(Bytes(16, 7))},
      {"24-byte key", EncodeKeyText(Bytes(24, 7)), Opens(Bytes(24, 7))},
      {"31-byte key", EncodeKeyText(Bytes(31, 7)),
       Fails("key: decodes to 31 bytes, want 16, 24 or 32")},
      {"33-byte key", EncodeKeyText(Bytes(33, 7)),
       Fails("key: decodes to 33 bytes, want 16, 24 or 32")},
      {"empty", "", Fails("key: decodes to 0 bytes, want 16, 24 or 32")},
      {"missing '='", text.substr(0, 43),
       Fails("base64: incomplete final group (missing \"=\"?) at offset 43")},
      {"a space", " " + text.substr(1), Fails("base64: illegal character at offset 0")},
      {"standard alphabet", "/" + text.substr(1), Fails("base64: illegal character at offset 0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(DecodeKeyText(c.text)), c.want);
  }
}

}  // namespace
}  // namespace korvel::crypto
