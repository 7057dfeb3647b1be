/*
 * Checks how written settings become limits, and the exact log text that goes with each case.
 * Every row gets its own log capture, so an expected empty string proves that nothing was logged
 * for that row.
 */
#include "server/http/connection_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/log_capture.hpp"

namespace korvel::server {
namespace {

using namespace std::chrono_literals;
using korvel::testing::LogCapture;

TEST(ShutdownTimeoutOf, ReadsLikeTheOtherTimeouts) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
    const char* logged;
  };
  // A zero duration and a text that is no duration end alike: the default applies and the message
  // quotes the text as written.
  const Case cases[] = {
      {"", 30s, ""},
      {"1m30s", 90s, ""},
      {"250ms", 250ms, ""},
      {"0", 30s, "Invalid shutdown_timeout \"0\", using default 30s\n"},
      {"soon", 30s, "Invalid shutdown_timeout \"soon\", using default 30s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LogCapture log;
    EXPECT_EQ(ShutdownTimeoutOf({.shutdownTimeout = c.text}, Logger(log.fd())), c.want);
    EXPECT_EQ(log.Messages(), c.logged);
  }
}

TEST(ConnectionLimitsOf, AppliesDefaultsAndTheDescriptorLimit) {
  // Far above the caps used here, so rows with this limit show the settings' effect alone.
  constexpr std::uint64_t kPlenty = 1'000'000;
  struct Case {
    const char* name;
    ConnectionSettings settings;
    std::uint64_t descriptors;
    ConnectionLimits want;
    std::string logged;
  };
  // The expected limits are listed in field order: header timeout, idle timeout, total cap, cap
  // per address. The remaining two fields keep their initial values and are not compared. The two
  // 1024 rows reach the same cap of 960, but only the one with a chosen cap of 5000 expects a
  // message.
  const Case cases[] = {
      {"absent: the defaults", {}, kPlenty, {30s, 120s, 10000, 0}, ""},
      {"as written", {"1.5s", "2m", 50, 3}, kPlenty, {1500ms, 120s, 50, 3}, ""},
      {"invalid timeouts",
       {"30", "-1s", 0, 0},
       kPlenty,
       {30s, 120s, 10000, 0},
       "Invalid header_timeout \"30\", using default 30s\n"
       "Invalid idle_timeout \"-1s\", using default 120s\n"},
      {"zero timeout",
       {"0", "", 0, 0},
       kPlenty,
       {30s, 120s, 10000, 0},
       "Invalid header_timeout \"0\", using default 30s\n"},
      {"negative caps", {"", "", -4, -2}, kPlenty, {30s, 120s, 10000, 0}, ""},
      {"the default held below the descriptors", {}, 1024, {30s, 120s, 960, 0}, ""},
      {"a chosen cap held below the descriptors",
       {"", "", 5000, 0},
       1024,
       {30s, 120s, 960, 0},
       "max_connections 5000 lowered to 960 (the open-file limit less 64)\n"},
      {"fewer descriptors than the reserve", {}, 10, {30s, 120s, 1, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture log;
    const Logger logger(log.fd());
    const ConnectionLimits got = ConnectionLimitsOf(c.settings, c.descriptors, logger);
    EXPECT_EQ(got.headerTimeout, c.want.headerTimeout);
    EXPECT_EQ(got.idleTimeout, c.want.idleTimeout);
    EXPECT_EQ(got.maxConnections, c.want.maxConnections);
    EXPECT_EQ(got.maxConnectionsPerAddress, c.want.maxConnectionsPerAddress);
    EXPECT_EQ(log.Messages(), c.logged);
  }
}

}  // namespace
}  // namespace korvel::server
