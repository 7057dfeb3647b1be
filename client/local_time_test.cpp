/*
 * Formats one fixed moment under several TZ values; it lies close enough to midnight for the zone
 * to change the day and the year.
 */
#include "client/local_time.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace korvel::client {
namespace {

TEST(LocalTimeTextTest, ShowsTheMomentInTheProcesssZone) {
  const auto when = std::chrono::sys_days{std::chrono::December / 31 / 2026} +
                    std::chrono::hours(23) + std::chrono::minutes(30);
  // POSIX offsets count westward, so "CET-1" is an hour ahead of UTC and 23:30 becomes 00:30 the
  // next day.
  const struct {
    const char* zone;
    std::string text;
  } cases[] = {
      {"UTC0", "2026-12-31 23:30:00 UTC"},
      {"CET-1", "2027-01-01 00:30:00 CET"},
      {"EST5", "2026-12-31 18:30:00 EST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // localtime_r need not reread TZ, so tzset has to follow each change.
    ASSERT_EQ(::setenv("TZ", c.zone, 1), 0);
    ::tzset();
    EXPECT_EQ(LocalTimeText(when), c.text);
  }
}

}  // namespace
}  // namespace korvel::client
