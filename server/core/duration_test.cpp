#include "server/core/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvel::server {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseDuration, AcceptsTheGrammarWithExactNanoseconds) {
  struct Case {
    const char* text;
    std::int64_t nanoseconds;
  };
  const Case cases[] = {
      // A lone zero needs no unit, with or without a sign.
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"-0s", 0},
      // Every unit, the micro sign and the Greek mu included.
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},
      {"12\u03bcs", 12'000},
      {"13ms", 13'000'000},
      {"14s", 14 * kSecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"24h", 24 * kHour},
      {"90m", 90 * kMinute},
      {"+5s", 5 * kSecond},
      {"-90m", -90 * kMinute},
      // Fractions: digits may be missing on one side of the point.
      {"1.5h", 90 * kMinute},
      {".5h", 30 * kMinute},
      {"1.h", kHour},
      {"5.0s", 5 * kSecond},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100 * kSecond + 1'000'000},
      {"007s", 7 * kSecond},
      // Fractions are truncated per component, exactly, however many digits they carry.
      {"0.000000001s", 1},
      {"0.0000000009s", 0},
      {"1.5ns1.5ns", 2},
      {"0.3333333333333333333h", 1'199'999'999'999},
      {"0.9999999999999999999999h", kHour - 1},
      {"0.830103483285477580700h", 2'988'372'539'827},
      // Several components, in any order, repeated units allowed.
      {"1h30m", 90 * kMinute},
      {"10.5s4m", 4 * kMinute + 10'500'000'000},
      {"-2m3.4s", -(2 * kMinute + 3'400'000'000)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"1s1s", 2 * kSecond},
      // The ends of the signed 64-bit range.
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"2562047h", 2562047 * kHour},
      {"-2562047h", -2562047 * kHour},
      {"00000000000000000000000000001ns", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->count(), c.nanoseconds);
  }
}

TEST(ParseDuration, RefusesEverythingElse) {
  const char* const cases[] = {
      "",
      "+",
      "-",
      "++1h",
      "+-1h",
      // Numbers without a unit (only a lone zero may go without one).
      "3",
      "00",
      "0.0",
      "-1",
      "1h5",
      "1.2.3s",
      // Units without a number, or a point without digits.
      "s",
      "h1s",
      ".",
      ".s",
      "-.s",
      "+.h",
      // Unknown units: upper case, other words, stray characters and bytes.
      "24H",
      "1S",
      "1d",
      "1Ms",
      "1\u00b5",
      "1sec",
      "1e3s",
      "1h-2m",
      "1h+2m",
      "\x85\x85",
      "1\xffs",
      // Spaces anywhere.
      " 1h",
      "1h ",
      "1 h",
      "1h 2m",
      "- 1h",
      // Beyond the signed 64-bit range of nanoseconds.
      "9223372036854775808ns",
      "9223372036854775.808us",
      "9223372036s854ms775us808ns",
      "-9223372036854775809ns",
      "-9223372036854775808ns1ns",
      "2562048h",
      "2562047.8h",
      "-2562048h",
      "18446744073709551616ns",
      "99999999999999999999999999h",
      "9223372036854775808ns9223372036854775808ns",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto parsed = ParseDuration(text);
    EXPECT_FALSE(parsed.has_value()) << parsed->count();
  }
}

}  // namespace
}  // namespace korvel::server
