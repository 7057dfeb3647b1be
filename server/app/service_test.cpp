/*
 * Runs the whole service in-process over a temporary directory and talks to it through real
 * sockets. The tests cover a full life from upload to clean stop, a stop that comes before
 * serving, and a port already taken. Each opens its own service, and what the service logged is
 * read back from a file.
 */
#include "server/app/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/file_time.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

using korvel::testing::Eventually;
using korvel::testing::Exchange;
using korvel::testing::ListDir;
using korvel::testing::SetModified;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;
using namespace std::chrono_literals;

constexpr const char* kStaleId = "0123abcd-4567-4890-abcd-ef0123456789";

// A storage directory and a log file beside it.
class ServiceTest : public ::testing::Test {
 protected:
  // The port is text, as in the configuration: "0" and "" both let the system choose. Uploads are
  // limited to 1 << 20 bytes, which is 1 MiB.
  Config ConfigOn(std::string port) const {
    return Config{std::move(port), storage_.string(), 1 << 20, "1h"};
  }

  TempDir dir_;
  std::filesystem::path storage_ = dir_ / "uploads";
  testing::LogCapture logFile_;
  Logger log_{logFile_.fd()};
};

TEST_F(ServiceTest, ServesOnAPortOfItsOwnSweepsAndStopsCleanly) {
  std::filesystem::create_directory(storage_);
  WriteFile(storage_ / kStaleId, "stale");
  SetModified(storage_ / kStaleId, std::chrono::system_clock::now() - 2h);

  // The stale file is two hours old and retention is one hour, so a sweep removes it, while the
  // upload made below is far too young to be swept.
  auto service = Service::Open(ConfigOn("0"), {.retention = 1h, .interval = 10ms}, log_);
  ASSERT_TRUE(service) << service.error();
  const std::uint16_t port = (*service)->port();
  ASSERT_NE(port, 0);
  std::thread serving([&] { (*service)->Serve(); });

  const auto stored =
      Exchange(port, "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nsealed");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200);
  const auto fetched =
      Exchange(port, "GET /download/" + stored->body + " HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, "sealed");

  // The sweep runs over the service's storage beside the requests.
  Eventually([&] { return ListDir(storage_).empty(); });
  // The result of the wait is not checked; this comparison decides, and it prints the names left
  // over. An empty directory takes both the sweep of the stale drop and the download that burned
  // the new one.
  EXPECT_EQ(ListDir(storage_), std::vector<std::string>{});

  (*service)->Stop();
  serving.join();
  // Destroying the service stops the sweep, so the log is complete when it is read.
  service->reset();
  const std::string log = logFile_.Text();
  EXPECT_NE(log.find("Expired and removed: " + std::string(kStaleId) + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Item retrieved and burned: " + stored->body + "\n"), std::string::npos)
      << log;
}

// Runs on the test's own thread: a Serve that missed the earlier Stop would hang here.
TEST_F(ServiceTest, StopBeforeServeMakesServeReturnAtOnce) {
  auto service = Service::Open(ConfigOn(""), {.retention = 1h, .interval = 1h}, log_);
  ASSERT_TRUE(service) << service.error();
  (*service)->Stop();
  (*service)->Serve();
}

TEST_F(ServiceTest, APortInUseFailsToOpenWithTheListenersError) {
  // Never served: Open has already bound the port, which is enough to make the second one fail.
  auto first = Service::Open(ConfigOn("0"), {.retention = 1h, .interval = 1h}, log_);
  ASSERT_TRUE(first) << first.error();
  const std::string port = std::to_string((*first)->port());

  const auto second = Service::Open(ConfigOn(port), {.retention = 1h, .interval = 1h}, log_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "listen tcp :" + port + ": bind: Address already in use");
}

}  // namespace
}  // namespace korvel::server
