// The link `send` prints and the ways `get` takes a key besides its arguments, through the real
// binaries: the link as the argument, "-key -", KORVEL_KEY, and the hidden prompt on a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/e2e/tcp_relay.hpp"
#include "tests/e2e/terminal_session.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

class LinkCycle : public ::testing::Test {
 protected:
  LinkCycle() : server_(KORVEL_BINARY), relay_(server_.port()) {}

  std::string Host() const { return "http://127.0.0.1:" + std::to_string(relay_.port()); }

  // Sends a new file through the relay; returns the drop and the printed link.
  std::pair<Drop, std::string> SendNew(const std::string& contents) {
    WriteFile(sender_ / "note.txt", contents);
    const ProcessResult sent =
        Korvel({"send", "-file", "note.txt", "-host", Host()}, sender_.path());
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    return {AnnouncedDrop(sent.out), Field(sent.out, "Link: ")};
  }

  ProcessResult Get(std::vector<std::string> args, ProcessOptions options) {
    args.insert(args.begin(), {KORVEL_BINARY, "get"});
    options.cwd = receiver_.path();
    return RunProcess(args, options);
  }

  ServerProcess server_;
  TcpRelay relay_;
  TempDir sender_;
  TempDir receiver_;
};

TEST_F(LinkCycle, EveryWayOfGivingTheKeyFetchesTheDropAndTheServerNeverSeesTheKey) {
  struct Way {
    std::string name;
    // From the drop and its link: the arguments, standard input, KORVEL_KEY.
    std::vector<std::string> (*args)(const Drop&, const std::string& link, const std::string& host);
    std::string (*stdinText)(const Drop&, const std::string& link);  // null: none
    bool keyInEnvironment;
  };
  const Way ways[] = {
      {"link argument",
       [](const Drop&, const std::string& link, const std::string&) {
         return std::vector<std::string>{link};
       },
       nullptr, false},
      {"-key - with the link",
       [](const Drop&, const std::string&, const std::string&) {
         return std::vector<std::string>{"-key", "-"};
       },
       [](const Drop&, const std::string& link) { return link + "\n"; }, false},
      {"-key - with the key",
       [](const Drop& drop, const std::string&, const std::string& host) {
         return std::vector<std::string>{"-id", drop.id, "-host", host, "-key", "-"};
       },
       [](const Drop& drop, const std::string&) { return drop.key + "\r\n"; }, false},
      {"KORVEL_KEY",
       [](const Drop& drop, const std::string&, const std::string& host) {
         return std::vector<std::string>{"-id", drop.id, "-host", host};
       },
       nullptr, true},
  };
  std::vector<std::string> keys;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const auto [drop, link] = SendNew("contents for " + way.name);
    ASSERT_EQ(link, Host() + "/d/" + drop.id + "#" + drop.key);
    keys.push_back(drop.key);
    ProcessOptions options = NoProxyIn({});
    if (way.stdinText != nullptr) options.stdinText = way.stdinText(drop, link);
    if (way.keyInEnvironment) options.env.emplace_back("KORVEL_KEY", drop.key);
    const ProcessResult got = Get(way.args(drop, link, Host()), options);
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_TRUE(got.out.ends_with("\n[SUCCESS] Saved as: downloaded_note.txt\n")) << got.out;
    EXPECT_EQ(ReadFile(receiver_ / "downloaded_note.txt"), "contents for " + way.name);
  }
  const std::string seen = relay_.FromClients();
  const std::string logged = server_.process().Stdout() + server_.process().Stderr();
  for (const std::string& key : keys) {
    EXPECT_EQ(seen.find(key), std::string::npos);
    EXPECT_EQ(seen.find(key.substr(0, 20)), std::string::npos);
    EXPECT_EQ(logged.find(key.substr(0, 20)), std::string::npos);
  }
}

TEST_F(LinkCycle, AWrongKeyFromAnySourceIsRefusedBeforeTheDropIsFetched) {
  const auto [drop, link] = SendNew("kept");
  const std::string linkWithoutKey = Host() + "/d/" + drop.id;
  ProcessOptions bad = NoProxyIn({});
  bad.stdinText = "not a key\n";
  EXPECT_EQ(Get({"-key", "-", linkWithoutKey}, bad).out, "Error: Invalid key format.\n");
  EXPECT_EQ(Get({linkWithoutKey + "#short="}, NoProxyIn({})).out, "Error: Invalid key format.\n");
  const ProcessResult missing = Get({linkWithoutKey}, NoProxyIn({}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Error: The link has no key (the part after \"#\").\n");
  EXPECT_EQ(server_.StoredDrops(), std::vector<std::string>{drop.id});
}

// Whatever is fed to "-key -", the client reads a line of a key's or a link's size at most and
// stops: a shell after it counts what it left unread of the same input.
TEST(KeyOnStandardInput, ALineTooLongIsRefusedWithoutReadingOn) {
  constexpr std::size_t kFed = 16 << 20;
  ProcessOptions options = NoProxyIn({});
  options.stdinText = std::string(kFed, 'k');
  const ProcessResult run = RunProcess(
      {"/bin/sh", "-c", "\"$0\" get -id x -key -; echo \"status $?\"; wc -c", KORVEL_BINARY},
      options);
  const std::string refused =
      "Error: The first line of standard input is too long for a key or a link (4096 bytes at "
      "most).\nstatus 1\n";
  ASSERT_TRUE(run.out.starts_with(refused)) << run.out.substr(0, 200) << run.err;
  const std::size_t unread = std::stoul(run.out.substr(refused.size()));
  EXPECT_GE(unread, kFed - 64 * 1024) << "read " << kFed - unread << " bytes";
  EXPECT_EQ(run.err, "");
}

// The question `get` asks on a terminal; the answer is not echoed.
constexpr char kPrompt[] = "Link (not shown): ";

// Runs `korvel get` with no arguments on a fresh pseudo-terminal, answers its prompt with
// `answer` (and a line end when `endLine`), and returns all it wrote to the terminal and its
// status.
std::pair<std::string, int> GetOnTerminal(const std::filesystem::path& cwd,
                                          const std::string& answer, bool endLine = true) {
  return RunOnTerminal({"get"}, cwd, kPrompt, answer + (endLine ? "\n" : ""));
}

TEST_F(LinkCycle, WithNoArgumentsOnATerminalGetAsksForTheLinkWithoutEchoingIt) {
  const auto [drop, link] = SendNew("typed in");
  // Typed with a slip that Backspace takes back.
  const auto [seen, status] = GetOnTerminal(receiver_.path(), link + "x\x7f");
  EXPECT_EQ(status, 0) << seen;
  EXPECT_TRUE(seen.starts_with(std::string(kPrompt) + "\r\n")) << seen;
  EXPECT_EQ(seen.find(drop.key.substr(0, 20)), std::string::npos) << seen;
  EXPECT_NE(seen.find("[SUCCESS] Saved as: downloaded_note.txt"), std::string::npos) << seen;
  EXPECT_EQ(ReadFile(receiver_ / "downloaded_note.txt"), "typed in");
}

TEST_F(LinkCycle, CtrlCOrCtrlDAtThePromptEndsGetWithoutAKey) {
  const auto [drop, link] = SendNew("left alone");
  for (const std::string& answer : {std::string("http://half\x03"), std::string("\x04")}) {
    const auto [seen, status] = GetOnTerminal(receiver_.path(), answer, /*endLine=*/false);
    EXPECT_EQ(status, 1) << seen;
    EXPECT_EQ(seen, std::string(kPrompt) + "\r\nError: -id and -key are required\r\n");
  }
  EXPECT_EQ(server_.StoredDrops(), std::vector<std::string>{drop.id});
}

}  // namespace
}  // namespace korvel::testing
