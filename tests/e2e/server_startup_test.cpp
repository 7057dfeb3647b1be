// Start-up of the real server: the banner on standard output, and a port already in use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/file_time.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

TEST(ServerStartup, BannerNamesPortStorageAndLimit) {
  ServerSettings settings;
  settings.maxFileSize = 1234;
  settings.storage = "store";
  ServerProcess server(KORVEL_BINARY, settings);
  EXPECT_EQ(server.process().Stdout(),
            "Korvel Daemon listening on :" + std::to_string(server.port()) +
                " (Storage: store, MaxSize: 1234 bytes)\n");
  EXPECT_EQ(server.process().Stderr(), "");
}

TEST(ServerStartup, PortInUseIsLoggedWithoutABannerAndEndsWithStatusOne) {
  // Someone else listens on a loopback port; the server wants it on every interface.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  TempDir dir;
  WriteFile(dir / "korvel.json", "{\"port\": \"" + port +
                                     "\", \"storage_path\": \"drops\", \"max_file_size\": 10, "
                                     "\"retention\": \"1h\"}");
  ProcessOptions options;
  options.cwd = dir.path();
  const ProcessResult result = RunProcess({KORVEL_BINARY, "server", "-config", "korvel.json"},
                                          options, std::chrono::seconds(20));
  ::close(holder);

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d listen tcp :" + port +
                             ": bind: Address already in use\n")))
      << result.err;
}

// The interval between sweeps comes from the environment, and a pass removes expired drops and
// nothing else, however old: the storage path may have been set to a directory of other files.
TEST(ServerStartup, SweepsAtTheIntervalOfTheEnvironmentAndOnlyDrops) {
  ServerSettings settings;
  settings.retention = "0";
  settings.env = {{"KORVEL_SWEEP_INTERVAL", "20ms"}};
  ServerProcess server(KORVEL_BINARY, settings);
  const std::string id = "0123abcd-4567-4890-abcd-ef0123456789";
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(48);
  for (const std::string name : {"notes.txt", "0123ABCD-4567-4890-ABCD-EF0123456789"}) {
    WriteFile(server.storage() / name, "not a drop");
    SetModified(server.storage() / name, old);
  }
  WriteFile(server.storage() / id, "sealed");

  // An hour's interval would leave the drop for the whole timeout.
  ASSERT_TRUE(server.process().WaitForOutput("Expired and removed: " + id + "\n", true,
                                             std::chrono::seconds(10)))
      << server.process().Stderr();
  EXPECT_EQ(server.StoredDrops(),
            (std::vector<std::string>{"0123ABCD-4567-4890-ABCD-EF0123456789", "notes.txt"}));
  const std::string log = server.process().Stderr();
  EXPECT_NE(log.find(" Warning: retention \"0\" is not positive; every drop is removed at the "
                     "next sweep\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("notes.txt"), std::string::npos) << log;
  EXPECT_EQ(log.find("ABCD"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvel::testing
