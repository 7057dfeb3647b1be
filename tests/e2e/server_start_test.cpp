// The real server's start: a configuration file it cannot trust stops it before it binds, an
// unknown key is only a warning, and the banner comes once the port is bound and names it.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

// Starts the server binary as a child process, with its configuration in a temporary directory,
// and judges the start by exit status, output and log. Refused configurations go through
// RunServer, which waits for the process to end and returns both streams. The other tests keep the
// server alive as a ServerProcess or ChildProcess and read the banner, log or an answer while it
// runs. The log checks share this pattern for the date and time, including the space before the
// message.
constexpr const char* kTimestamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";

// Runs the server on `config` in a fresh directory until it ends by itself.
ProcessResult RunServer(const std::string& config) {
  TempDir dir;
  WriteFile(dir / "korvel.json", config);
  ProcessOptions options;
  // The relative "korvel.json" below is found through this working directory, which has to exist
  // until RunProcess returns.
  options.cwd = dir.path();
  return RunProcess({KORVEL_BINARY, "server", "-config", "korvel.json"}, options,
                    std::chrono::seconds(20));
}

TEST(ServerStart, AConfigurationItCannotUseStopsItWithoutABanner) {
  struct Case {
    const char* name;
    const char* config;
    const char* log;  // a regular expression for the one line after the time
  };
  // Every case asks for port 0, so a port already in use cannot be what stops the server.
  const Case cases[] = {
      {"trailing comma", R"({"port": "0", "storage_path": "drops",})",
       "Config file invalid: parse error at line 1, column \\d+: .*"},
      {"wrong type", R"({"port": "0", "max_file_size": "10MB"})",
       "Config file invalid: the value of \"max_file_size\" is a string, not a whole number "
       "within the signed 64-bit range"},
      {"address it cannot use", R"({"port": "0", "address": "not-an-address", "retention": "1h"})",
       "listen tcp not-an-address: invalid address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = RunServer(c.config);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // regex_match has to cover the whole of standard error, so a second log line fails the case as
    // well as a wrong one.
    EXPECT_TRUE(
        std::regex_match(result.err, std::regex(kTimestamp + std::string("(") + c.log + ")\n")))
        << result.err;
  }
}

TEST(ServerStart, AnUnknownKeyIsAWarningAndTheServerStarts) {
  ServerSettings settings;
  // The placeholder has no quotes here, so the port reaches the server as a JSON number; the
  // address test below quotes it to give a string.
  settings.rawConfig =
      R"({"port": @PORT@, "storage_path": "drops", "prot": "1", "retention": "1h"})";
  ServerProcess server(KORVEL_BINARY, settings);
  EXPECT_TRUE(std::regex_match(
      server.process().Stderr(),
      std::regex(kTimestamp + std::string("Warning: unknown setting \"prot\" ignored\n"))))
      << server.process().Stderr();
  // A port written as a number is the port.
  ASSERT_TRUE(server.process().WaitForOutput("\n"));
  // MaxSize is 0 because the configuration leaves out max_file_size.
  EXPECT_EQ(server.process().Stdout(),
            "Korvel Daemon listening on :" + std::to_string(server.port()) +
                " (Storage: drops, MaxSize: 0 bytes)\n");
}

TEST(ServerStart, TheBannerNamesThePortBound) {
  TempDir dir;
  WriteFile(dir / "korvel.json", R"({"port": "0", "storage_path": "drops", "max_file_size": 5})");
  ProcessOptions options;
  options.cwd = dir.path();
  ChildProcess server({KORVEL_BINARY, "server", "-config", "korvel.json"}, options);
  ASSERT_TRUE(server.WaitForOutput("\n")) << server.Stderr();
  std::smatch match;
  // The match results point into this string, so it needs a name and must outlive them.
  const std::string banner = server.Stdout();
  ASSERT_TRUE(std::regex_match(
      banner, match,
      std::regex("Korvel Daemon listening on :(\\d+) \\(Storage: drops, MaxSize: 5 bytes\\)\n")))
      << banner;
  const int port = std::stoi(match[1]);
  // The configuration asked for port 0, so a banner that merely repeated it would fail here.
  EXPECT_NE(port, 0);
  EXPECT_TRUE(RawConnection(static_cast<std::uint16_t>(port)).connected());
}

TEST(ServerStart, AnAddressIsServedAndNamedInTheBanner) {
  ServerSettings settings;
  settings.rawConfig =
      R"({"port": "@PORT@", "address": "127.0.0.1", "storage_path": "drops", "max_file_size": 5})";
  ServerProcess server(KORVEL_BINARY, settings);
  ASSERT_TRUE(server.process().WaitForOutput("\n"));
  EXPECT_EQ(server.process().Stdout(),
            "Korvel Daemon listening on 127.0.0.1:" + std::to_string(server.port()) +
                " (Storage: drops, MaxSize: 5 bytes)\n");
  // Nothing was uploaded, so a well-formed id gets 404, which shows that requests are answered and
  // not just connections accepted.
  const auto answer = Exchange(server.port(),
                               "GET /download/01234567-89ab-4cde-8f01-23456789abcd HTTP/1.1\r\n"
                               "Host: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
}

}  // namespace
}  // namespace korvel::testing
