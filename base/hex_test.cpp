/*
 * Compares the digit functions with fixed examples and then with every possible byte. The expected
 * values come from searching the two digit strings, not from the arithmetic that HexValue uses, so
 * a slip there cannot hide in the test as well.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvel::base {
namespace {

TEST(Hex, WritesEachByteAsTwoDigitsInTheAskedCase) {
  const struct {
    std::uint8_t byte;
    const char* lower;
    const char* upper;
  } cases[] = {{0x00, "00", "00"}, {0x09, "09", "09"}, {0x0a, "0a", "0A"},
               {0xa0, "a0", "A0"}, {0x5f, "5f", "5F"}, {0xff, "ff", "FF"}};
  for (const auto& c : cases) {
    // The text already there must survive, as AppendHexByte adds to the string.
    std::string lower = "%";
    AppendHexByte(lower, c.byte, HexCase::kLower);
    std::string upper;
    AppendHexByte(upper, c.byte, HexCase::kUpper);
    EXPECT_EQ(lower, std::string("%") + c.lower);
    EXPECT_EQ(upper, c.upper);
  }
}

// Every character: only the 22 digits of either case have a value, and writing a byte then
// reading its digits back gives the byte.
TEST(Hex, ReadsDigitsOfEitherCaseAndNothingElse) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  for (int i = 0; i < 256; ++i) {
    // Where char is signed, values from 128 up turn negative here, and they must still give -1.
    const char c = static_cast<char>(i);
    const auto inLower = kLower.find(c);
    const auto inUpper = kUpper.find(c);
    // 0 to 9 are found in both strings at the same place, a letter in only one.
    const int want = inLower != std::string_view::npos   ? static_cast<int>(inLower)
                     : inUpper != std::string_view::npos ? static_cast<int>(inUpper)
                                                         : -1;
    EXPECT_EQ(HexValue(c), want) << "character " << i;
  }
  for (int byte = 0; byte < 256; ++byte) {
    for (const HexCase letters : {HexCase::kLower, HexCase::kUpper}) {
      std::string digits;
      AppendHexByte(digits, static_cast<std::uint8_t>(byte), letters);
      // For 0xa0 the digits are worth 10 and 0, and 10 * 16 + 0 is 160 again.
      EXPECT_EQ(HexValue(digits[0]) * 16 + HexValue(digits[1]), byte) << digits;
    }
  }
}

}  // namespace
}  // namespace korvel::base
