// `send -text` through the real binaries: the secret from a pipe and from the hidden prompt on a
// terminal, each fetched by `get`, which prints it and saves nothing.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/e2e/terminal_session.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

constexpr char kSecretPrompt[] = "Secret (not shown): ";
constexpr char kTextHead[] = "\nWarning: Legacy text format detected.\n";

class TextSecret : public ::testing::Test {
 protected:
  // Fetches the drop behind `link` with `get` (output not a terminal) and returns what it
  // printed after the text's heading; nothing may be saved.
  std::string Fetch(const std::string& link) {
    const ProcessResult got = Korvel({"get", link}, receiver_.path());
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_TRUE(std::filesystem::is_empty(receiver_.path()));
    const std::size_t at = got.out.find(kTextHead);
    EXPECT_NE(at, std::string::npos) << got.out;
    return at == std::string::npos ? "" : got.out.substr(at + sizeof kTextHead - 1);
  }

  ServerProcess server_{KORVEL_BINARY};
  TempDir sender_;
  TempDir receiver_;
};

TEST_F(TextSecret, ASecretFromAPipeIsPrintedByGetExactly) {
  const std::string secret = "api-key: 0123456789abcdef\n\tsecond line, no end";
  ProcessOptions options = NoProxyIn(sender_.path());
  options.stdinText = secret;
  const ProcessResult sent =
      RunProcess({KORVEL_BINARY, "send", "-text", "-host", server_.url()}, options);
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_EQ(Fetch(Field(sent.out, "Link: ")), secret);
}

TEST_F(TextSecret, AnEmptyPipeIsRefusedAndNothingIsStored) {
  ProcessOptions options = NoProxyIn(sender_.path());
  options.stdinText = "";
  const ProcessResult sent =
      RunProcess({KORVEL_BINARY, "send", "-text", "-host", server_.url()}, options);
  EXPECT_EQ(sent.status, 1);
  EXPECT_EQ(sent.out, "Error: The secret is empty.\n");
  EXPECT_TRUE(server_.StoredDrops().empty());
}

// The terminal's line ends are "\r\n"; the link is read up to them.
std::string LinkOnTerminal(const std::string& seen) {
  std::string link = Field(seen, "Link: ");
  if (link.ends_with('\r')) link.pop_back();
  return link;
}

TEST_F(TextSecret, TheHiddenPromptTakesOneLineOrSeveralAndNeverShowsThem) {
  const struct {
    std::string name;
    std::string keys;
    std::string secret;  // what get prints
  } cases[] = {
      {"one line", "correct horse\r", "correct horse"},
      {"several lines", "line one\x04, still one\rline two\r\x04",
       "line one, still one\nline two\n"},
      {"ended by Ctrl-D after typing twice", "no line end\x04\x04", "no line end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [seen, status] = RunOnTerminal({"send", "-text", "-host", server_.url()},
                                              sender_.path(), kSecretPrompt, c.keys);
    ASSERT_EQ(status, 0) << seen;
    EXPECT_TRUE(seen.starts_with(std::string(kSecretPrompt) + "\r\nEncrypting... Done.")) << seen;
    EXPECT_EQ(seen.find("horse"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("line one"), std::string::npos) << seen;
    EXPECT_EQ(Fetch(LinkOnTerminal(seen)), c.secret);
  }
}

TEST_F(TextSecret, NothingTypedOrCtrlCAtThePromptSendsNothing) {
  const struct {
    std::string keys;
    std::string line;
  } cases[] = {
      {"\x04", "Error: The secret is empty."},
      {"\r", "Error: The secret is empty."},
      {"half typed\x03", "Error: No secret given."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto [seen, status] = RunOnTerminal({"send", "-text", "-host", server_.url()},
                                              sender_.path(), kSecretPrompt, c.keys);
    EXPECT_EQ(status, 1) << seen;
    EXPECT_EQ(seen, std::string(kSecretPrompt) + "\r\n" + c.line + "\r\n");
  }
  EXPECT_TRUE(server_.StoredDrops().empty());
}

}  // namespace
}  // namespace korvel::testing
