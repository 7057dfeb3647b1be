// The front end through the real binary: statuses and the streams each text goes to.
#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace korvel::testing {
namespace {

TEST(CliEndToEnd, NoArgumentsPrintsHelpToStdoutWithStatusOne) {
  ProcessResult result = RunProcess({KORVEL_BINARY});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out.rfind("Korvel - Zero Knowledge Dead Drop\nUsage:\n", 0), 0u);
  EXPECT_EQ(result.err, "");
}

TEST(CliEndToEnd, ServerUsageGoesToStderrBeforeAnyConfigIsRead) {
  ProcessResult result = RunProcess({KORVEL_BINARY, "server", "-config"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "flag needs an argument: -config\n"
            "Usage of server:\n"
            "  -config string\n"
            "    \tPath to configuration file (default \"korvel.json\")\n");
}

}  // namespace
}  // namespace korvel::testing
