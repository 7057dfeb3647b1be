/*
 * Checks the option parser against two small option sets: kGetSet, with value options only, and
 * kSendSet, with one option of each kind. Table rows pair an argument list with the expected
 * values, or with the expected status and error line, and the loops feed them to ParseOptions with
 * a fresh stream for each row. The exact usage text is part of what is tested, both on its own
 * through PrintUsage and after an error line.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace korvel::cli {
namespace {

// The kind is left out and so defaults to kValue. The order here differs from the sorted order in
// kGetUsage, which puts "host" first.
const OptionSet kGetSet = {"get",
                           {{"id", "", "File ID"},
                            {"key", "", "Decryption Key"},
                            {"host", "http://localhost:8080", "Korvel Server URL"}}};

// The line break, four spaces and tab before each help text are part of the expected bytes.
const char kGetUsage[] =
    "Usage of get:\n"
    "  -host string\n"
    "    \tKorvel Server URL (default \"http://localhost:8080\")\n"
    "  -id string\n"
    "    \tFile ID\n"
    "  -key string\n"
    "    \tDecryption Key\n";

struct AcceptedCase {
  std::vector<std::string> args;
  std::string id, key, host;
};

// Each row lists the arguments and then the id, key and host they should give; a row that does not
// set the host expects the default from the set. Where parsing stops early, the key stays empty:
// "-id a stray -key b" sets only the id.
TEST(ParseOptionsTest, AcceptedArgumentsSetValues) {
  const std::string host = "http://localhost:8080";
  const AcceptedCase cases[] = {
      {{}, "", "", host},
      {{"-id", "a", "-key", "b"}, "a", "b", host},
      {{"--id=a", "--key", "b"}, "a", "b", host},
      {{"-id=", "-key=x=y"}, "", "x=y", host},
      {{"-id", "first", "-id", "second"}, "second", "", host},
      // A value is the whole next argument, even when it looks like an option.
      {{"-key", "-abc_DEF=", "-id", "--"}, "--", "-abc_DEF=", host},
      // Options end at the first non-option, at a lone "-", at "" and after "--".
      {{"-id", "a", "stray", "-key", "b"}, "a", "", host},
      {{"-id", "a", "-", "-key", "b"}, "a", "", host},
      {{"-id", "a", "", "-key", "b"}, "a", "", host},
      {{"--", "-key", "b"}, "", "", host},
      {{"-host", "http://h:1/"}, "", "", "http://h:1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    ParsedOptions parsed = ParseOptions(kGetSet, c.args, err);
    EXPECT_EQ(parsed.status, ParseStatus::kOk);
    EXPECT_EQ(parsed["id"], c.id);
    EXPECT_EQ(parsed["key"], c.key);
    EXPECT_EQ(parsed["host"], c.host);
    // Accepted arguments must write nothing, since the stream is for errors and usage.
    EXPECT_EQ(err.str(), "");
  }
}

// An undefined name must not read as an empty value, or a misspelt name in a command would pass
// for an option the user left out.
TEST(ParseOptionsTest, AskingForAnOptionTheSetLacksThrows) {
  std::ostringstream err;
  const std::vector<std::string> args = {"-id", "a"};
  const ParsedOptions parsed = ParseOptions(kGetSet, args, err);
  EXPECT_THROW(static_cast<void>(parsed["file"]), std::out_of_range);
  EXPECT_THROW(static_cast<void>(parsed[""]), std::out_of_range);
  // A rejected parse holds no values at all.
  const std::vector<std::string> bad = {"-nope"};
  EXPECT_THROW(static_cast<void>(ParseOptions(kGetSet, bad, err)["id"]), std::out_of_range);
}

struct RejectedCase {
  std::vector<std::string> args;
  ParseStatus status;
  std::string errorLine;  // empty for a help request
};

// Parsing stops at the first argument that settles the outcome: in "-id x -h -nope" the help
// request wins and "-nope" is never looked at. "-ID" is refused because names are case-sensitive,
// and the error line shows one dash even when the user typed two.
TEST(ParseOptionsTest, RejectionsAndHelpWriteUsageToErr) {
  const RejectedCase cases[] = {
      {{"-nope"}, ParseStatus::kRejected, "flag provided but not defined: -nope"},
      {{"--nope=1"}, ParseStatus::kRejected, "flag provided but not defined: -nope"},
      {{"-ID", "x"}, ParseStatus::kRejected, "flag provided but not defined: -ID"},
      {{"-id"}, ParseStatus::kRejected, "flag needs an argument: -id"},
      {{"-key", "k", "--id"}, ParseStatus::kRejected, "flag needs an argument: -id"},
      {{"---id", "x"}, ParseStatus::kRejected, "bad flag syntax: ---id"},
      {{"-=x"}, ParseStatus::kRejected, "bad flag syntax: -=x"},
      {{"--=x"}, ParseStatus::kRejected, "bad flag syntax: --=x"},
      {{"-h"}, ParseStatus::kHelp, ""},
      {{"--help"}, ParseStatus::kHelp, ""},
      {{"-help=yes"}, ParseStatus::kHelp, ""},
      {{"-id", "x", "-h", "-nope"}, ParseStatus::kHelp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    ParsedOptions parsed = ParseOptions(kGetSet, c.args, err);
    EXPECT_EQ(parsed.status, c.status);
    // A help request expects the usage text alone, with no blank line in front; a rejection puts
    // its own line before it.
    std::string expected = c.errorLine.empty() ? kGetUsage : c.errorLine + "\n" + kGetUsage;
    EXPECT_EQ(err.str(), expected);
  }
}

// The host default "h0" is not empty, so a row can tell a default that was kept from a value that
// went missing.
const OptionSet kSendSet = {"send",
                            {{"file", "", "File path to send", OptionKind::kRepeated},
                             {"text", "", "Send a text secret", OptionKind::kSwitch},
                             {"host", "h0", "Korvel Server URL"}}};

// `files` is compared with the list of the repeatable option and `arguments` with what is left
// after the options.
struct KindsCase {
  std::vector<std::string> args;
  std::vector<std::string> files;
  bool text;
  std::string host;
  std::vector<std::string> arguments;
};

// Order and duplicates survive, so a, b, a stays three entries. In "--text=true -file -text" the
// last argument is the value of "-file", not a second switch. For a switch given twice the last
// one counts, in either direction.
TEST(ParseOptionsTest, SwitchesTakeNoValueAndRepeatedOptionsKeepEveryValue) {
  const KindsCase cases[] = {
      {{}, {}, false, "h0", {}},
      {{"-file", "a", "-file=b", "--file", "a"}, {"a", "b", "a"}, false, "h0", {}},
      // A switch leaves the next argument alone, wherever it stands.
      {{"-text", "-host", "h1"}, {}, true, "h1", {}},
      {{"-host", "h1", "-text", "rest"}, {}, true, "h1", {"rest"}},
      {{"--text=true", "-file", "-text"}, {"-text"}, true, "h0", {}},
      {{"-text", "-text=false"}, {}, false, "h0", {}},
      {{"-text=0", "-text=1"}, {}, true, "h0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    const ParsedOptions parsed = ParseOptions(kSendSet, c.args, err);
    // Stops the test at a rejected parse, whose maps are empty; the lookups below would throw
    // instead of reporting the error text.
    ASSERT_EQ(parsed.status, ParseStatus::kOk) << err.str();
    EXPECT_EQ(parsed.All("file"), c.files);
    // Indexing a repeatable option gives its last value, or its default, empty here, when it was
    // not given.
    EXPECT_EQ(parsed["file"], c.files.empty() ? "" : c.files.back());
    EXPECT_EQ(parsed.IsOn("text"), c.text);
    EXPECT_EQ(parsed["host"], c.host);
    EXPECT_EQ(parsed.arguments, c.arguments);
  }
}

// Only "true", "1", "false" and "0" are accepted, in lower case. "-text=" is refused too, because
// an empty inline value is still a value, unlike a bare "-text".
TEST(ParseOptionsTest, ASwitchRefusesAValueThatIsNoTruthValue) {
  // The loop variable is a std::string, not a const char*, because the expected message is cut out
  // of it with substr and find.
  for (const std::string arg : {"-text=yes", "-text=", "--text=TRUE"}) {
    SCOPED_TRACE(arg);
    std::ostringstream err;
    const std::vector<std::string> args = {arg};
    EXPECT_EQ(ParseOptions(kSendSet, args, err).status, ParseStatus::kRejected);
    EXPECT_TRUE(err.str().starts_with("invalid boolean value \"" + arg.substr(arg.find('=') + 1) +
                                      "\" for -text\nUsage of send:\n"))
        << err.str();
  }
  std::ostringstream err;
  // A repeatable option needs a value each time, just like a plain one.
  const std::vector<std::string> args = {"-file"};
  EXPECT_EQ(ParseOptions(kSendSet, args, err).status, ParseStatus::kRejected);
  EXPECT_TRUE(err.str().starts_with("flag needs an argument: -file\n"));
  // Only a repeatable option has a list.
  EXPECT_THROW(static_cast<void>(ParseOptions(kSendSet, {}, err).All("host")), std::out_of_range);
}

TEST(PrintUsageTest, ASwitchShowsNoValueType) {
  std::ostringstream err;
  PrintUsage(kSendSet, err);
  EXPECT_EQ(err.str(),
            "Usage of send:\n"
            "  -file string\n    \tFile path to send\n"
            "  -host string\n    \tKorvel Server URL (default \"h0\")\n"
            "  -text\n    \tSend a text secret\n");
}

// Byte order puts upper case before lower, so "Z" comes ahead of "a". The default q" checks the
// escaping: it is printed with a backslash before the quote.
TEST(PrintUsageTest, ListsOptionsInByteOrderAndShowsOnlyNonEmptyDefaults) {
  std::ostringstream err;
  PrintUsage({"server", {{"config", "korvel.json", "Path to configuration file"}}}, err);
  EXPECT_EQ(err.str(),
            "Usage of server:\n"
            "  -config string\n"
            "    \tPath to configuration file (default \"korvel.json\")\n");

  std::ostringstream sorted;
  PrintUsage({"x", {{"b", "", "B"}, {"Z", "", "Z"}, {"a", "q\"", "A"}}}, sorted);
  EXPECT_EQ(sorted.str(),
            "Usage of x:\n  -Z string\n    \tZ\n  -a string\n    \tA (default \"q\\\"\")\n"
            "  -b string\n    \tB\n");
}

}  // namespace
}  // namespace korvel::cli
