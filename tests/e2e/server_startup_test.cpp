// Start-up of the real server: the banner on standard output, and a port already in use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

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

TEST(ServerStartup, PortInUseIsLoggedAfterTheBannerAndEndsWithStatusOne) {
  // Someone else listens on a loopback port; the server wants it on every interface.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  EXPECT_EQ(result.out,
            "Korvel Daemon listening on :" + port + " (Storage: drops, MaxSize: 10 bytes)\n");
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d listen tcp :" + port +
                             ": bind: Address already in use\n")))
      << result.err;
}

}  // namespace
}  // namespace korvel::testing
