/*
 * Checks how command-line options, a link, standard input, an environment value and a prompt
 * combine into the host, id and key of a drop. Each table row is parsed with ParseOptions against
 * kGet, its other inputs are wrapped in a KeySources, and the result of ResolveGetTarget is
 * compared with the row. A second table does the same with needsKey false. The last test runs
 * ReadKeyLine alone on string streams and checks both what it returns and how far it reads.
 */
#include "cli/get_target.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace korvel::cli {
namespace {

// The same text follows the `#` in kLink, so rows that take the key from the link expect kKey; the
// two must change together.
constexpr char kKey[] = "q83vEjRWeJq8vN7wESIzRFVmd4iZqrvM3e7_ABEiM0Q=";
// Differs from kKey, so a row that supplies both shows which source won.
constexpr char kOtherKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr char kLink[] = "https://h:8443/k/d/the-id#q83vEjRWeJq8vN7wESIzRFVmd4iZqrvM3e7_ABEiM0Q=";

// The default host here is what rows expect when neither a link nor -host names a server.
const OptionSet kGet = {"get",
                        {{"id", "", "File ID"},
                         {"key", "", "Decryption Key"},
                         {"host", "http://localhost:8080", "Korvel Server URL"}}};

// One row: the inputs, then either the expected target or the expected message. A non-empty
// `error` means the row must fail, and host, id and key are then not compared.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> stdinText;  // standard input, for "-key -"
  // Unset and set to an empty text are separate inputs, and the rows expect both to count as no
  // key.
  std::optional<std::string> variable;   // KORVEL_KEY
  // Without a value no prompt is offered at all; an empty text is a prompt answered with nothing.
  std::optional<std::string> prompted;   // the answer at the prompt, when there is a terminal
  std::string host, id, key;             // expected, or
  std::string error;                     // the message
};

// The rows fix the order of the key sources: -key, then the link, then the variable. `-key -` does
// not fall back to the variable when there is nothing to read. A link that ends up without a key
// gets the message about the `#` part; a missing id or key without a link gets the one naming the
// options.
TEST(GetTargetTest, TakesTheKeyFromWhereTheUserPutIt) {
  const std::string localhost = "http://localhost:8080";
  const std::string required = "Error: -id and -key are required";
  const std::string noKey = "Error: The link has no key (the part after \"#\").";
  // The piped key ending in `\r` must reach the target without it. ReadKeyLine keeps that byte, so
  // ResolveGetTarget has to drop it. In the row with a line too long, kLongestKeyLine characters
  // are already one too many, because the limit counts the line end as well.
  const Case cases[] = {
      {"options", {"-id", "x", "-key", kKey}, {}, {}, {}, localhost, "x", kKey, ""},
      {"link", {kLink}, {}, {}, {}, "https://h:8443/k", "the-id", kKey, ""},
      {"link after --", {"--", kLink}, {}, {}, {}, "https://h:8443/k", "the-id", kKey, ""},
      {"link beats -id and -host",
       {"-id", "y", "-host", "http://o", kLink},
       {},
       {},
       {},
       "https://h:8443/k",
       "the-id",
       kKey,
       ""},
      {"-key beats the link's key",
       {"-key", kOtherKey, kLink},
       {},
       {},
       {},
       "https://h:8443/k",
       "the-id",
       kOtherKey,
       ""},
      {"link's key beats the variable",
       {kLink},
       {},
       kOtherKey,
       {},
       "https://h:8443/k",
       "the-id",
       kKey,
       ""},
      {"link without key, variable",
       {"http://h/d/z"},
       {},
       kOtherKey,
       {},
       "http://h",
       "z",
       kOtherKey,
       ""},
      {"link without key, -key -",
       {"-key", "-", "http://h/d/z"},
       kOtherKey + std::string("\r"),
       {},
       {},
       "http://h",
       "z",
       kOtherKey,
       ""},
      {"-key - reads a key",
       {"-id", "x", "-key", "-"},
       kKey,
       kOtherKey,
       {},
       localhost,
       "x",
       kKey,
       ""},
      {"-key - reads a whole link",
       {"-key", "-"},
       kLink,
       {},
       {},
       "https://h:8443/k",
       "the-id",
       kKey,
       ""},
      {"-key - with nothing to read",
       {"-id", "x", "-key", "-"},
       {},
       kOtherKey,
       {},
       "",
       "",
       "",
       required},
      {"-key - with an empty line", {"-id", "x", "-key", "-"}, "\n", {}, {}, "", "", "", required},
      {"-key - with a line too long for a key",
       {"-id", "x", "-key", "-"},
       std::string(kLongestKeyLine, 'k') + "\n",
       {},
       {},
       "",
       "",
       "",
       "Error: The first line of standard input is too long for a key or a link (4096 bytes at "
       "most)."},
      {"-key - with a broken link",
       {"-key", "-"},
       "http://h/x#k",
       {},
       {},
       "",
       "",
       "",
       "Error: Invalid link: no host and \"/d/<ID>\" in the link"},
      {"variable", {"-id", "x"}, {}, kOtherKey, {}, localhost, "x", kOtherKey, ""},
      {"empty variable", {"-id", "x"}, {}, "", {}, "", "", "", required},
      {"no key anywhere", {"-id", "x"}, {}, {}, {}, "", "", "", required},
      {"no id", {"-key", kKey}, {}, {}, {}, "", "", "", required},
      {"link without key and nothing else", {"http://h/d/z"}, {}, {}, {}, "", "", "", noKey},
      {"link with an empty key, empty variable", {"http://h/d/z#"}, {}, "", {}, "", "", "", noKey},
      {"-key - reads a link without key", {"-key", "-"}, "http://h/d/z", {}, {}, "", "", "", noKey},
      {"prompted link without key", {}, {}, {}, "http://h/d/z", "", "", "", noKey},
      {"not a link",
       {"ftp://h/d/x#k"},
       {},
       {},
       {},
       "",
       "",
       "",
       "Error: Invalid link: not an http or https link"},
      {"other arguments are ignored", {"x"}, {}, {}, {}, "", "", "", required},
      {"after complete options too",
       {"-id", "x", "-key", kKey, "extra"},
       {},
       {},
       {},
       localhost,
       "x",
       kKey,
       ""},
      {"prompt", {}, {}, {}, kLink, "https://h:8443/k", "the-id", kKey, ""},
      {"prompt, key from the variable",
       {},
       {},
       kOtherKey,
       "http://h/d/z",
       "http://h",
       "z",
       kOtherKey,
       ""},
      {"prompt answered with nothing", {}, {}, {}, "", "", "", "", required},
      {"no prompt once an option is given",
       {"-host", "http://h"},
       {},
       {},
       kLink,
       "",
       "",
       "",
       required},
      {"no terminal, no prompt", {}, {}, {}, {}, "", "", "", required},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    const ParsedOptions options = ParseOptions(kGet, c.args, err);
    // A fatal check leaves the whole test, so a row that does not parse also keeps the rows after
    // it from running.
    ASSERT_EQ(options.status, ParseStatus::kOk);
    KeySources sources;
    bool read = false;
    // A row without input gets an empty stream, from which ReadKeyLine returns success with no
    // line, not an error.
    std::istringstream in(c.stdinText.value_or(""));
    sources.readLine = [&]() {
      read = true;
      return ReadKeyLine(in);
    };
    sources.keyVariable = c.variable;
    // An unset promptLink is how ResolveGetTarget learns that there is no terminal to ask on.
    if (c.prompted) sources.promptLink = [&]() { return c.prompted; };
    // The second argument says that no arguments were given at all. The row with only -host has a
    // prompt available and must still fail without using it.
    const auto target = ResolveGetTarget(options, c.args.empty(), sources);
    if (!c.error.empty()) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error(), c.error);
      continue;
    }
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->id, c.id);
    EXPECT_EQ(target->key, c.key);
    // Standard input is read only when asked for.
    EXPECT_EQ(read, std::ranges::find(c.args, "-") != c.args.end());
  }
}

// `status` names a drop the same ways, and needs no key.
TEST(GetTargetTest, ATargetWithoutAKeyIsFineWhenNoneIsNeeded) {
  // Serves both as an argument and as the answer at the prompt.
  const std::string linkWithoutKey = "https://h:8443/k/d/the-id";
  // These rows do not compare the host, only the id, the key and the message.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> prompted;
    std::string id, key, error;
  } cases[] = {
      {{linkWithoutKey}, {}, "the-id", "", ""},
      {{kLink}, {}, "the-id", kKey, ""},
      {{"-id", "x"}, {}, "x", "", ""},
      {{}, linkWithoutKey, "the-id", "", ""},
      {{}, "", "", "", "Error: -id is required"},
      {{"-key", kKey}, {}, "", "", "Error: -id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    // readLine and keyVariable stay unset, which is enough because no row passes `-key -`.
    KeySources sources;
    if (c.prompted) sources.promptLink = [&]() { return c.prompted; };
    // Without the need for a key, a target may come back with an empty one, but the key in kLink
    // is still carried over. The id stays required, so -key alone fails.
    const auto target = ResolveGetTarget(ParseOptions(kGet, c.args, err), c.args.empty(), sources,
                                         /*needsKey=*/false);
    if (!c.error.empty()) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error(), c.error);
      continue;
    }
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->id, c.id);
    EXPECT_EQ(target->key, c.key);
  }
}

// A key or a link is short: standard input is read no further than a line of that size could
// reach, whatever it holds.
TEST(GetTargetTest, ReadsAtMostALinesWorthOfStandardInput) {
  struct ReadCase {
    std::string name;
    std::string text;
    // Empty input has no line either, but counts as a successful read.
    std::optional<std::string> line;  // nothing: too long
    // Counts the line end too: `key\r\nrest` gives 5 and leaves `rest` in the stream.
    std::size_t consumed;
  };
  // One byte short of the limit, so that with its `\n` the line takes exactly kLongestKeyLine
  // bytes.
  const std::string longest(kLongestKeyLine - 1, 'k');
  const ReadCase cases[] = {
      {"nothing", "", std::nullopt, 0},
      {"a line and more", "key\r\nrest", "key\r", 5},
      {"no line end", "key", "key", 3},
      {"the longest line", longest + "\nrest", longest, kLongestKeyLine},
      {"the longest line, no line end", longest, longest, kLongestKeyLine - 1},
      {"a byte more", longest + "k\n", std::nullopt, kLongestKeyLine},
      {"endless", std::string(1 << 20, 'k'), std::nullopt, kLongestKeyLine},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    const auto read = ReadKeyLine(in);
    // Both empty input and a line too long have nothing in `line`; the empty text tells the
    // success from the error.
    if (c.line || c.text.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, c.line);
    } else {
      ASSERT_FALSE(read);
    }
    // tellg gives -1 while the stream is in a failed state, which reading to the end can cause.
    // Clearing the state leaves the position as it was.
    in.clear();
    EXPECT_EQ(static_cast<std::size_t>(in.tellg()), c.consumed);
  }
}

}  // namespace
}  // namespace korvel::cli
