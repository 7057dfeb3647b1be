/*
 * Checks the digest and HKDF wrappers against known vectors, then the claim token functions built
 * on them. The claim tests take a derived token through its texts and back to a digest, then feed
 * in near misses, so that the length check, the decoder and the final comparison each get input
 * they must refuse.
 */
#include "crypto/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include <vector>
#include "base/bytes.hpp"

#include "crypto/claim.hpp"
#include "crypto/test_hex.hpp"

namespace korvel::crypto {
namespace {

using base::Bytes;

using testing::FromHex;
using testing::Hex;

TEST(DigestTest, Sha256OfKnownTexts) {
  const std::string abc = "abc";
  EXPECT_EQ(Hex(*Sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The empty span has a null data pointer and size 0, and must still hash as the empty message.
  EXPECT_EQ(Hex(*Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 5869 appendix A, cases 1 to 3 (case 3: no salt and no info).
TEST(DigestTest, HkdfSha256MatchesTheRfc) {
  struct Case {
    std::string ikm, salt, info, okm;
  };
  // The outputs are 42, 82 and 42 bytes long. None is a multiple of the 32-byte hash, so each ends
  // in a partly used block, and the 82-byte one needs three blocks. The last case also takes the
  // path that leaves the salt parameter out.
  const std::vector<Case> cases = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c"
       "2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c"
       "8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdc"
       "dddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    const Bytes info = FromHex(c.info);
    // The output size selects how much HKDF produces: 84 hex digits ask for 42 bytes.
    Bytes out(c.okm.size() / 2);
    ASSERT_TRUE(HkdfSha256(FromHex(c.ikm), FromHex(c.salt),
                           {reinterpret_cast<const char*>(info.data()), info.size()}, out));
    EXPECT_EQ(Hex(out), c.okm);
  }
}

TEST(DigestTest, ConstantTimeEqualComparesLengthsAndBytes) {
  const Bytes a = {1, 2, 3};
  EXPECT_TRUE(ConstantTimeEqual(a, Bytes{1, 2, 3}));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_FALSE(ConstantTimeEqual(a, Bytes{1, 2, 4}));
  EXPECT_FALSE(ConstantTimeEqual(a, Bytes{1, 2}));
  // Here and in the line above, one side is a prefix of the other, so the length alone must
  // decide.
  EXPECT_FALSE(ConstantTimeEqual(a, Bytes{1, 2, 3, 0}));
}

TEST(ClaimTest, TokenMatchesItsOwnHashOnly) {
  const Bytes key(32, 7);
  const auto claim = DeriveClaimToken(key);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->tokenText.size(), 44u);
  EXPECT_EQ(claim->hashText.size(), 44u);
  const auto hash = DecodeClaimHashText(claim->hashText);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(ClaimTokenMatches(claim->tokenText, *hash));
  // Hashing the presented token must give the very digest that the hash text decodes to, which
  // ties the two texts together.
  EXPECT_EQ(ClaimTokenHash(claim->tokenText).value(), *hash);

  const auto other = DeriveClaimToken(Bytes(32, 8));
  EXPECT_NE(other->tokenText, claim->tokenText);
  // Drops the last character and leaves 43, one short of the required length.
  std::string cut = claim->tokenText;
  cut.pop_back();
  // The other token and the hash text are well formed and fail at the digest comparison; the
  // latter shows that presenting the hash itself does not pass for the token. The cut, empty and
  // 45-character texts fail on length, and the asterisks have the right length but lie outside the
  // alphabet.
  for (const std::string& presented : {other->tokenText, claim->hashText, cut, std::string(),
                                       claim->tokenText + "A", std::string(44, '*')}) {
    EXPECT_FALSE(ClaimTokenMatches(presented, *hash)) << presented;
  }
}

TEST(ClaimTest, HashTextMustBe32BytesOfUrlSafeBase64) {
  const std::string good = "X14vg6F3rTNu5JH15I3aAwxunMIPnSxJVFejDA5uEsw=";
  EXPECT_TRUE(DecodeClaimHashText(good));
  // The first three have 0, 43 and 45 characters and fail on length. The others have 44 and get as
  // far as the decoder; the run of A fills 11 groups of 3 bytes, so it is the decoded size that
  // rules it out.
  for (const std::string& bad : std::vector<std::string>{
           std::string(), good.substr(0, 43), good + "=",
           "X14vg6F3rTNu5JH15I3aAwxunMIPnSxJVFejDA5uEs+=",   // standard alphabet
           "X14vg6F3rTNu5JH15I3aAwxunMIPnSxJVFejDA5uE\nw=",  // a line feed
           std::string(44, 'A')}) {                          // 33 bytes
    EXPECT_FALSE(DecodeClaimHashText(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvel::crypto
