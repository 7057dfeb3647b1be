/*
 * Checks MakeSendRequest on command lines parsed by ParseOptions. A lambda that counts its calls
 * serves as the secret reader, so the table test sees both the request and whether the secret was
 * asked for. A second test covers -expire values that do not parse, where only the start of the
 * message is fixed.
 */
#include "cli/send_request.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace korvel::cli {
namespace {

// -text is a switch and takes no value, so in `-text -file a` the second word is an option of its
// own and the two conflict.
const OptionSet kSend = {"send",
                         {{"file", "", "", OptionKind::kRepeated},
                          {"text", "", "", OptionKind::kSwitch},
                          {"expire", "", ""},
                          {"host", "", ""}}};

// One command line and its outcome. When `error` is not empty the request must fail, and files,
// text and expire are not compared.
struct Case {
  std::vector<std::string> args;
  std::optional<std::string> secret;  // what the reader gives
  std::vector<std::string> files;     // expected, or
  std::optional<std::string> text;
  std::optional<std::chrono::seconds> expire;
  std::string error;  // the line
  bool usage = false;
};

TEST(MakeSendRequestTest, TakesFilesOrTheSecretAndTheExpiry) {
  using std::chrono::seconds;
  // `1h30m` is 3600 + 1800 = 5400 seconds, while 1.5s and 1ns are rounded up to 2 and 1. A lone
  // `-file=` adds no path, so it fails just as an empty command line does.
  const Case cases[] = {
      {{"-file", "a", "-file", "b"}, {}, {"a", "b"}, {}, {}, ""},
      {{"-file=", "-file", "a"}, {}, {"a"}, {}, {}, ""},
      {{"-text"}, "s3cret", {}, "s3cret", {}, ""},
      {{"-text"}, "", {}, "", {}, ""},  // refused as empty by the client, with its own line
      {{"-file", "a", "-expire", "1h30m"}, {}, {"a"}, {}, seconds(5400), ""},
      {{"-text", "-expire=1.5s"}, "x", {}, "x", seconds(2), ""},
      {{"-text", "-expire=1ns"}, "x", {}, "x", seconds(1), ""},
      {{}, {}, {}, {}, {}, "Error: -file or -text is required"},
      {{"-file="}, {}, {}, {}, {}, "Error: -file or -text is required"},
      {{"-text"}, std::nullopt, {}, {}, {}, "Error: No secret given."},
      {{"-text", "-file", "a"}, "x", {}, {}, {}, "-text and -file cannot be used together", true},
      {{"-file", "a", "-expire", "0"},
       {},
       {},
       {},
       {},
       "invalid value \"0\" for flag -expire: not a positive duration",
       true},
      {{"-file", "a", "-expire", "-5m"},
       {},
       {},
       {},
       {},
       "invalid value \"-5m\" for flag -expire: not a positive duration",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    const ParsedOptions options = ParseOptions(kSend, c.args, err);
    ASSERT_EQ(options.status, ParseStatus::kOk) << err.str();
    // Counts the calls of the reader for the last check in the loop.
    int reads = 0;
    const auto request = MakeSendRequest(options, [&] {
      ++reads;
      return c.secret;
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().line, c.error);
      EXPECT_EQ(request.error().usage, c.usage);
      continue;
    }
    ASSERT_TRUE(request) << request.error().line;
    EXPECT_EQ(request->files, c.files);
    EXPECT_EQ(request->text, c.text);
    EXPECT_EQ(request->expire, c.expire);
    // The reader runs once with -text and not at all for files, so sending files does not wait for
    // a secret.
    EXPECT_EQ(reads, c.text ? 1 : 0);
  }
}

TEST(MakeSendRequestTest, AnExpiryThatIsNoDurationIsAUsageErrorNamingIt) {
  // Among these, `10` has no unit and `h` has no number.
  for (const std::string text : {"soon", "10", "1d", "h"}) {
    SCOPED_TRACE(text);
    std::ostringstream err;
    const std::vector<std::string> args = {"-file", "a", "-expire", text};
    // An unset reader will do, because the expiry is refused before a secret would be read.
    const auto request = MakeSendRequest(ParseOptions(kSend, args, err), {});
    ASSERT_FALSE(request);
    EXPECT_TRUE(request.error().usage);
    // The reason after this start comes from ParseDuration, so its wording is left open here.
    EXPECT_TRUE(
        request.error().line.starts_with("invalid value \"" + text + "\" for flag -expire: "))
        << request.error().line;
  }
}

}  // namespace
}  // namespace korvel::cli
