// What the sender can ask of a drop after sending it, through the real binaries: `status` before
// and after, `revoke` with the right key, a wrong one and too late, and the expiry `send -expire`
// asks for, shown in local time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

class DropControl : public ::testing::Test {
 protected:
  // Runs `korvel args...` in the UTC zone, so that printed times can be read back.
  ProcessResult Run(std::vector<std::string> args, std::optional<std::string> stdinText = {}) {
    args.insert(args.begin(), KORVEL_BINARY);
    ProcessOptions options = NoProxyIn(dir_.path());
    options.env.emplace_back("TZ", "UTC0");
    options.stdinText = std::move(stdinText);
    return RunProcess(args, options);
  }

  // Sends a new file; returns the `send` output.
  std::string SendFile(std::vector<std::string> more = {}) {
    WriteFile(dir_ / "note.txt", "a note");
    std::vector<std::string> args = {"send", "-file", "note.txt", "-host", server_.url()};
    args.insert(args.end(), more.begin(), more.end());
    const ProcessResult sent = Run(args);
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    return sent.out;
  }

  ServerProcess server_{KORVEL_BINARY};
  TempDir dir_;
};

// "YYYY-MM-DD HH:MM:SS UTC" as a moment; the epoch for anything else.
std::chrono::system_clock::time_point ReadTime(const std::string& text) {
  std::tm parts{};
  char zone[8] = {};
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %7s", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, zone) != 7 ||
      std::string(zone) != "UTC") {
    return {};
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

TEST_F(DropControl, StatusBurnsNothingAndRevokeTakesOnlyTheRightKey) {
  ProcessOptions piped = NoProxyIn(dir_.path());
  piped.stdinText = "the secret";
  const ProcessResult text =
      RunProcess({KORVEL_BINARY, "send", "-text", "-host", server_.url()}, piped);
  ASSERT_EQ(text.status, 0) << text.out;
  const std::string link = Field(text.out, "Link: ");
  const Drop drop = AnnouncedDrop(text.out);
  const Drop other = AnnouncedDrop(SendFile());

  for (int look = 0; look < 2; ++look) {
    const ProcessResult waiting = Run({"status", link});
    EXPECT_EQ(waiting.status, 0);
    EXPECT_TRUE(waiting.out.starts_with("Waiting: nobody has fetched it; kept until "))
        << waiting.out;
  }
  const ProcessResult wrong =
      Run({"revoke", "-host", server_.url(), "-id", drop.id, "-key", other.key});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "Refused: this key cannot revoke that drop.\n");

  const ProcessResult revoked = Run({"revoke", "-key", "-"}, link + "\n");
  EXPECT_EQ(revoked.status, 0) << revoked.out << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked: the drop is gone.\n");
  EXPECT_EQ(Run({"status", link}).out, "Gone: fetched, expired or revoked.\n");
  const ProcessResult again = Run({"revoke", link});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "Not found: fetched, expired or revoked already.\n");
  EXPECT_EQ(Run({"get", link}).out,
            "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n");

  // A fetched drop is gone as well, and status needs no key for it.
  ASSERT_EQ(Run({"get", "-host", server_.url(), "-id", other.id, "-key", other.key}).status, 0);
  const ProcessResult gone = Run({"status", server_.url() + "/d/" + other.id});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "Gone: fetched, expired or revoked.\n");
}

TEST_F(DropControl, SendShowsUntilWhenTheServerKeepsTheDrop) {
  const struct {
    std::vector<std::string> args;
    std::chrono::seconds kept;
  } cases[] = {
      {{"-expire", "90m"}, 90min},
      {{"-expire", "1.5s"}, 2s},
      {{"-expire=1000h"}, 24h},  // the server's retention comes first
      {{}, 24h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto before = std::chrono::system_clock::now();
    const std::string out = SendFile(c.args);
    const std::string until = Field(out, "Kept until: ");
    const auto kept = ReadTime(until) - before;
    EXPECT_GT(kept, c.kept - 5s) << until;
    EXPECT_LT(kept, c.kept + 5s) << until;
    if (c.kept > 1min) {
      EXPECT_EQ(Run({"status", Field(out, "Link: ")}).out,
                "Waiting: nobody has fetched it; kept until " + until + ".\n");
    }
  }
  const ProcessResult zero = Run({"send", "-file", "note.txt", "-expire", "0"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_TRUE(zero.err.starts_with("invalid value \"0\" for flag -expire: ")) << zero.err;
}

}  // namespace
}  // namespace korvel::testing
