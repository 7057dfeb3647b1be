#include "server/core/duration.hpp"

#include <cstdint>
#include <limits>

namespace korvel::server {
namespace {

// Magnitudes are summed as unsigned so that the most negative duration, whose magnitude is
// one more than the largest positive one, can be formed before the sign is applied.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// floor(0.<digits> * unit), exactly, however many digits there are: long multiplication from
// the last digit, keeping only the carry into the integer part (always below `unit`).
std::uint64_t FractionNanoseconds(std::string_view digits, std::uint64_t unit) {
  std::uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    carry = (static_cast<std::uint64_t>(*it - '0') * unit + carry) / 10;
  }
  return carry;
}

std::unexpected<std::string> Invalid(std::string_view text) {
  return std::unexpected("invalid duration \"" + std::string(text) + "\"");
}

}  // namespace

std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds{0};
  if (rest.empty()) return Invalid(text);

  std::uint64_t total = 0;
  while (!rest.empty()) {
    if (!IsDigit(rest.front()) && rest.front() != '.') return Invalid(text);

    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < rest.size() && IsDigit(rest[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return Invalid(text);
      whole = whole * 10 + static_cast<std::uint64_t>(rest[i] - '0');
      if (whole > kMaxMagnitude) return Invalid(text);
    }
    const bool hasWhole = i > 0;
    rest.remove_prefix(i);

    std::string_view fraction;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      i = 0;
      while (i < rest.size() && IsDigit(rest[i])) ++i;
      fraction = rest.substr(0, i);
      rest.remove_prefix(i);
    }
    if (!hasWhole && fraction.empty()) return Invalid(text);

    // The unit runs up to the next number, so "1h 2m" has the unit "h " and is refused.
    i = 0;
    while (i < rest.size() && !IsDigit(rest[i]) && rest[i] != '.') ++i;
    if (i == 0) return std::unexpected("missing unit in duration \"" + std::string(text) + "\"");
    const std::string_view unitText = rest.substr(0, i);
    rest.remove_prefix(i);
    const std::uint64_t unit = UnitNanoseconds(unitText);
    if (unit == 0) {
      return std::unexpected("unknown unit \"" + std::string(unitText) + "\" in duration \"" +
                             std::string(text) + "\"");
    }

    if (whole > kMaxMagnitude / unit) return Invalid(text);
    // No wrap-around: whole * unit <= 2^63 and the fraction's share is below one unit.
    const std::uint64_t component = whole * unit + FractionNanoseconds(fraction, unit);
    if (component > kMaxMagnitude - total) return Invalid(text);
    total += component;
  }

  if (negative) {
    // Two's complement: the magnitude 2^63 becomes the minimum value.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
  }
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Invalid(text);
  }
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace korvel::server
