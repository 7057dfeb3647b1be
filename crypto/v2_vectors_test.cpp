// Checks the sealer, the opener and the claim and revoke tokens against docs/format-vectors.json,
// which scripts/v2_vectors.py computes from the written format with another implementation.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/cipher.hpp"
#include "crypto/claim.hpp"
#include "crypto/revoke.hpp"
#include "crypto/test_hex.hpp"
#include "crypto/v2_opener.hpp"
#include "crypto/v2_sealer.hpp"

namespace korvel::crypto {
namespace {

using base::Bytes;
using nlohmann::json;

using testing::FromHex;
using testing::Hex;

// One key and one salt from the JSON drive the whole test. The key's text and its two derived
// tokens are compared first; then each vector's contents are rebuilt, sealed under that salt and
// compared by length and SHA-256. The opener is fed the bytes just sealed, so the second half
// checks a round trip. A missing or malformed JSON file makes json::parse throw, which fails the
// test.
json LoadVectors() {
  std::ifstream in(KORVEL_FORMAT_VECTORS);
  return json::parse(in);
}

TEST(V2VectorsTest, SealedBytesAndKeyTokensMatch) {
  const json doc = LoadVectors();
  const Bytes key = FromHex(doc.at("key_hex").get<std::string>());
  EXPECT_EQ(EncodeKeyText(key), doc.at("key_text"));
  const Bytes salt = FromHex(doc.at("salt_hex").get<std::string>());
  // Has to stop the test here: the fixed-extent span built from the salt below requires exactly
  // this many bytes.
  ASSERT_EQ(salt.size(), kV2SaltSize);

  const auto claim = DeriveClaimToken(key);
  ASSERT_TRUE(claim);
  EXPECT_EQ(Hex(claim->token), doc.at("claim_token_hex"));
  EXPECT_EQ(claim->tokenText, doc.at("claim_token_text"));
  EXPECT_EQ(claim->hashText, doc.at("claim_hash_text"));

  const auto revoke = DeriveRevokeToken(key);
  ASSERT_TRUE(revoke);
  EXPECT_EQ(Hex(revoke->token), doc.at("revoke_token_hex"));
  EXPECT_EQ(revoke->tokenText, doc.at("revoke_token_text"));
  EXPECT_EQ(revoke->hashText, doc.at("revoke_hash_text"));

  // With an empty list the loop would pass without checking anything.
  ASSERT_FALSE(doc.at("vectors").empty());
  for (const json& vector : doc.at("vectors")) {
    const std::string title = vector.at("title");
    const Bytes metadata = FromHex(vector.at("metadata_hex").get<std::string>());
    const std::string text = vector.at("metadata");
    EXPECT_EQ(Bytes(text.begin(), text.end()), metadata) << title;
    const auto length = vector.at("contents_length").get<std::size_t>();
    Bytes contents(length);
    // Contents are a repeating pattern, 0 to 250 and then 0 again. As 251 is odd, blocks of a
    // power-of-two size don't line up with it: offset 256 holds 5, not 0.
    for (std::size_t i = 0; i < length; ++i) contents[i] = static_cast<std::uint8_t>(i % 251);

    const auto sealed = SealV2WithSaltForVectors(key, metadata, contents,
                                                 std::span<const std::uint8_t, kV2SaltSize>(salt));
    ASSERT_TRUE(sealed) << title;
    EXPECT_EQ(sealed->size(), vector.at("sealed_length").get<std::size_t>()) << title;
    EXPECT_EQ(Hex(*Sha256(*sealed)), vector.at("sealed_sha256")) << title;
    // The full bytes are optional in a vector; the hash above covers those without them.
    if (vector.contains("sealed_hex")) {
      EXPECT_EQ(Hex(*sealed), vector.at("sealed_hex")) << title;
    }

    // And the vector opens, handed over whole.
    auto opener = V2Opener::Start(key);
    auto out = opener->Feed(*sealed);
    ASSERT_TRUE(out && out->kind == V2Opener::Output::kMetadata) << title;
    EXPECT_TRUE(std::ranges::equal(out->bytes, metadata)) << title;
    ASSERT_TRUE(opener->ExpectSize(length));
    Bytes opened;
    // Feed may take only part of what it is given, so each turn moves on by `consumed`, starting
    // just past what the metadata step used.
    for (auto rest = std::span(*sealed).subspan(out->consumed); !rest.empty();) {
      out = opener->Feed(rest);
      ASSERT_TRUE(out) << title << ": " << out.error().message;
      opened.insert(opened.end(), out->bytes.begin(), out->bytes.end());
      rest = rest.subspan(out->consumed);
    }
    EXPECT_TRUE(opener->Finish()) << title;
    EXPECT_EQ(opened, contents) << title;
  }
}

}  // namespace
}  // namespace korvel::crypto
