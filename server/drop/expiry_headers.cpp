/*
 * Turns the lifetime an upload asks for into one the store can keep, and a stored drop's times
 * into the date on which it goes. The seconds from ParseExpire are what LifetimeWithin takes, and
 * ExpiresValue writes its result through HttpDate. Headers deal in whole seconds while lifetimes
 * are kept in nanoseconds, so rounding and range matter at each conversion.
 */
#include "server/drop/expiry_headers.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace korvel::server {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kLongestExpire = 10'000'000'000;
// 36600 days are 3,162,240,000 seconds, about 3.2 * 10^18 nanoseconds, where 64 bits hold about
// 9.2 * 10^18.
constexpr seconds kLongestLifetime = std::chrono::hours(24 * 366 * 100);

}  // namespace

std::optional<seconds> ParseExpire(std::string_view text) {
  // from_chars alone would take a leading minus sign.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty nines are all digits yet overflow the integer, which from_chars reports as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > kLongestExpire) return std::nullopt;
  return seconds{value};
}

// With a retention of 1500ms, rounded up to 2 seconds, asking for 2 gives none and asking for 1
// gives 10^9 nanoseconds.
std::optional<nanoseconds> LifetimeWithin(seconds asked, std::optional<nanoseconds> retention) {
  // Compared in seconds: a retention may be near the end of nanoseconds' range.
  if (retention && asked >= std::chrono::ceil<seconds>(*retention)) return std::nullopt;
  // 10^10 seconds would not fit in nanoseconds, nor a century added to a time.
  return std::chrono::duration_cast<nanoseconds>(std::min(asked, kLongestLifetime));
}

std::optional<std::string> ExpiresValue(const DropMetadata& metadata,
                                        std::optional<nanoseconds> retention) {
  std::optional<std::chrono::sys_seconds> at;
  if (retention) {
    // Fractions are dropped on both sides: 12:00:00.7 plus 1500ms is named as 12:00:01.
    at = std::chrono::floor<seconds>(metadata.created) +
         std::chrono::duration_cast<seconds>(*retention);
  }
  if (metadata.expires) {
    const auto own = std::chrono::floor<seconds>(*metadata.expires);
    at = at ? std::min(*at, own) : own;
  }
  if (!at) return std::nullopt;
  return HttpDate(*at);
}

std::string HttpDate(std::chrono::sys_seconds at) {
  using namespace std::chrono;
  constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds last = sys_days(year(9999) / December / 31) + days(1) - seconds(1);
  // Four-digit years keep the text at 29 characters, which fits the buffer with its terminator.
  at = std::clamp(at, sys_seconds{}, last);
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(at - day);
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace korvel::server
