// What a first-time user meets through the real binary: the version, a host typed without its
// scheme, a link pasted from a message, a file of several MiB on a server's default limit, and
// the hints on standard error when something is not there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

TEST(Newcomer, VersionIsOneLineOnStandardOutputAndHelpListsEachForm) {
  for (const char* asked : {"--version", "version"}) {
    SCOPED_TRACE(asked);
    const ProcessResult result = RunProcess({KORVEL_BINARY, asked});
    EXPECT_EQ(result.status, 0);
    // The whole output has to match, so a second line or a missing newline fails. "korvel 1.2.3
    // (unknown)\n" would pass.
    EXPECT_TRUE(std::regex_match(
        result.out, std::regex(R"(korvel \d+\.\d+\.\d+ \(([0-9a-f]{4,40}|unknown)\)\n)")))
        << result.out;
    EXPECT_EQ(result.err, "");
  }
  const ProcessResult help = RunProcess({KORVEL_BINARY, "--help"});
  // Asking for help prints the usage on standard output but still exits with 1, unlike the
  // version.
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.out,
            "Korvel - Zero Knowledge Dead Drop\n"
            "Usage:\n"
            "  korvel server [-config path/to/korvel.json]\n"
            "  korvel send -file <path> [-file <path>...] [-expire <duration>] [-host http://...]\n"
            "  korvel send -text [-expire <duration>] [-host http://...]\n"
            "  korvel get -id <ID> -key <KEY> [-host http://...]\n"
            "  korvel revoke <LINK> | -id <ID> -key <KEY> [-host http://...]\n"
            "  korvel status <LINK> | -id <ID> [-host http://...]\n");
}

// Each test gets a fresh server and separate directories for the two sides, so a file found at the
// receiver cannot be the sender's own.
class NewcomerCycle : public ::testing::Test {
 protected:
  NewcomerCycle() : server_(KORVEL_BINARY) {}  // the default limit, 10 MiB

  ServerProcess server_;
  TempDir sender_;
  TempDir receiver_;
};

// Its record would seal to about 12.4 MiB, more than the server takes: it must go chunked.
TEST_F(NewcomerCycle, ASevenMiBFilePassesTheDefaultLimitAndComesBackFromAPastedLink) {
  // Sealing one record encodes the data in base64 twice, each time growing it by a third: 7 MiB ×
  // 16/9 is about 12.4 MiB, over the 10 MiB limit.
  const std::string contents = PseudoRandomBytes(7 * 1024 * 1024, 777);
  WriteFile(sender_ / "seven.bin", contents);
  const ProcessResult sent =
      Korvel({"send", "-file", "seven.bin", "-host", server_.url()}, sender_.path());
  ASSERT_EQ(sent.status, 0) << sent.out.substr(sent.out.size() - 200) << sent.err;
  const std::string link = Field(sent.out, "Link: ");

  // As a mail program might show it, with the key's padding escaped.
  ASSERT_TRUE(link.ends_with("="));
  // The check above guarantees that the one character cut off is the padding. A link ending in
  // "Q=" becomes "<...Q%3D>.", so `get` has to drop the brackets and the full stop and decode the
  // escape.
  const std::string pasted = "<" + link.substr(0, link.size() - 1) + "%3D>.";
  // No -host is given: the server's address has to come from the pasted link.
  const ProcessResult got = Korvel({"get", pasted}, receiver_.path());
  ASSERT_EQ(got.status, 0) << got.out.substr(got.out.size() > 300 ? got.out.size() - 300 : 0)
                           << got.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(ReadFile(receiver_ / "downloaded_seven.bin") == contents);
}

TEST_F(NewcomerCycle, NoColourLeavesTheProgressLinePlain) {
  WriteFile(sender_ / "a.txt", "plain");
  ProcessOptions options = NoProxyIn(sender_.path());
  options.env = {{"NO_COLOR", "1"}};
  // Output goes to a pipe here, yet `korvel` colours its progress bar there too, so it is the
  // variable that keeps the escapes out.
  const ProcessResult sent =
      RunProcess({KORVEL_BINARY, "send", "-file", "a.txt", "-host", server_.url()}, options);
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_NE(sent.out.find("\rProgress: [====================] 100.00%\n"), std::string::npos)
      << sent.out;
  // Looks for the escape byte in the whole output, not just on the progress line.
  EXPECT_EQ(sent.out.find('\x1b'), std::string::npos) << sent.out;
}

// A port bound on loopback that nobody listens on: connecting there is refused at once.
class RefusingPort {
 public:
  // The socket is bound but never put into the listening state. Holding it open reserves the port,
  // so no other program can start answering there during the test.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the system choose; getsockname then reads the choice back in network
    // byte order. These are EXPECTs because gtest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number had been reused
  // for something else.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url() const { return LoopbackUrl(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(Newcomer, HintsFollowTheUnchangedFailureOnStandardError) {
  const RefusingPort nobody;
  const TempDir dir;
  WriteFile(dir / "a.txt", "x");
  // Both are well formed, so `get` passes its own format checks and goes on to the connection,
  // which is the failure wanted here.
  const std::string id = "0f8e4a7c-1b2d-4e3f-9a5b-6c7d8e9fa0b1";
  const std::string key = "q83vEjRWeJq8vN7wESIzRFVmd4iZqrvM3e7_ABEiM0Q=";
  const std::string bare = nobody.url().substr(std::string("http://").size());
  const std::string running = "Is a korvel server running at " + nobody.url() + "?\n";
  const std::string scheme =
      "The host needs http:// or https:// in front, e.g. -host http://" + bare + ".\n";
  struct Case {
    std::vector<std::string> args;
    std::string outEnd;
    std::string err;
  };
  // The expected output stops before the system's own reason for the failure, which is not
  // checked. The first three cases have a scheme and get the question about a running server; the
  // last two lack one and get the advice to add it.
  const Case cases[] = {
      {{"send", "-file", "a.txt", "-host", nobody.url()},
       "\nConnection error: Post \"" + nobody.url() + "/upload\": ",
       running},
      {{"get", "-id", id, "-key", key, "-host", nobody.url()},
       "Connecting to Dead Drop...\nConnection error: Get \"" + nobody.url() + "/download/" + id +
           "\": ",
       running},
      {{"get", nobody.url() + "/d/" + id + "#" + key},
       "Connecting to Dead Drop...\nConnection error: ",
       running},
      {{"send", "-file", "a.txt", "-host", bare}, "\nConnection error: ", scheme},
      {{"get", "-id", id, "-key", key, "-host", bare}, "Connection error: ", scheme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const ProcessResult run = Korvel(c.args, dir.path());
    EXPECT_EQ(run.status, 1);
    // Searched for anywhere in the output, since progress text comes before it and the reason
    // after it. The hint below is compared whole, so standard error may hold nothing else.
    EXPECT_NE(run.out.find(c.outEnd), std::string::npos) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
}

// The output is compared whole, so it also proves that "Connecting to Dead Drop..." was not
// printed: the link is refused before any connection, and nothing needs to listen at its address.
TEST(Newcomer, ALinkWithoutKeySaysWhatIsMissing) {
  const TempDir dir;
  const ProcessResult run =
      Korvel({"get", "http://127.0.0.1:9/d/0f8e4a7c-1b2d-4e3f-9a5b-6c7d8e9fa0b1"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Error: The link has no key (the part after \"#\").\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace korvel::testing
