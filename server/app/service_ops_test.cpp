// The health check and the metrics as a running service serves them: on its own port and on the
// admin port, over a real storage directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/app/service.hpp"
#include "server/store/drop_id.hpp"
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

// A service serving on ports of its own over a storage directory, with its log captured.
class RunningService : public ::testing::Test {
 protected:
  // The default interval of an hour keeps later sweeps out of tests that do not ask for them. A
  // failed ASSERT leaves only this function, not the test that called it.
  void Start(std::string adminListen = "",
             SweepSchedule sweep = {.retention = 1h, .interval = 1h}) {
    Config config{"0", storage_.string(), 1 << 20, "1h"};
    config.AdminListen = std::move(adminListen);
    auto opened = Service::Open(std::move(config), sweep, log_);
    ASSERT_TRUE(opened) << opened.error();
    service_ = std::move(*opened);
    // Serve blocks until Stop, so it needs a thread of its own while the test sends requests.
    serving_ = std::thread([this] { service_->Serve(); });
  }

  // Stop has to come before the join, which would otherwise wait forever. Both checks cover a
  // Start that failed before the service or the thread existed.
  void TearDown() override {
    if (service_) service_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  std::optional<testing::HttpResponse> Get(std::uint16_t port, const std::string& target,
                                           const std::string& method = "GET") {
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
    if (method != "HEAD") return Exchange(port, request);
    // An answer to HEAD may name a length with no body behind it, so both the reader and the
    // parser are told not to expect one.
    testing::RawConnection connection(port);
    connection.Send(request);
    return testing::ParseResponse(connection.ReadResponse(5000ms, true), true);
  }

  // Members are destroyed in reverse order: the service goes before the logger it writes to, and
  // the logger before its file.
  TempDir dir_;
  std::filesystem::path storage_ = dir_ / "uploads";
  testing::LogCapture logFile_;
  Logger log_{logFile_.fd()};
  std::unique_ptr<Service> service_;
  std::thread serving_;
};

TEST_F(RunningService, HealthIsServedAndLeavesNothingBehind) {
  std::filesystem::create_directory(storage_);
  Start();
  const std::uint16_t port = service_->port();

  const auto healthy = Get(port, "/healthz");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);
  EXPECT_EQ(healthy->body, "ok\n");
  EXPECT_EQ(healthy->headers.at("cache-control"), "no-store");
  // A second check, so that the directory is listed after both a GET and a HEAD probe.
  EXPECT_EQ(Get(port, "/healthz", "HEAD")->status, 200);
  // The probe leaves nothing behind and says nothing.
  EXPECT_EQ(ListDir(storage_), std::vector<std::string>{});
  EXPECT_EQ(logFile_.Messages(), "");
  EXPECT_EQ(Get(port, "/healthz", "POST")->status, 405);
}

// A server killed in the middle of a check leaves the probe's drop: the next start takes it
// away, and nothing else.
TEST_F(RunningService, ProbeDropsOfAnEarlierRunGoAtStart) {
  constexpr const char* kDrop = "0123abcd-4567-4890-abcd-ef0123456789";
  std::filesystem::create_directory(storage_);
  WriteFile(storage_ / kDrop, "a real drop");
  WriteFile(storage_ / ProbeDropId(0), "korvel health probe");
  // The first and the last slot, so that a cleanup missing either end of the range shows.
  WriteFile(storage_ / ProbeDropId(kProbeSlots - 1), "korvel health probe");
  Start();
  // No wait is needed: over a directory, Open removes the probes on the calling thread before it
  // returns. The real drop was just written, well within the hour of retention.
  EXPECT_EQ(ListDir(storage_), std::vector<std::string>{kDrop});
}

// Follows the gauge through one run: 2 drops at start, 1 after the sweep, 2 after an upload, 1
// after a download. The text file in the directory is never part of the count.
TEST_F(RunningService, DropsStoredCountsWhatWasThereAndFollowsStoresTakesAndSweeps) {
  constexpr const char* kOld = "0123abcd-4567-4890-abcd-ef0123456789";
  constexpr const char* kKept = "1123abcd-4567-4890-abcd-ef0123456789";
  std::filesystem::create_directory(storage_);
  WriteFile(storage_ / kOld, "old");
  WriteFile(storage_ / kKept, "kept");
  WriteFile(storage_ / "notes.txt", "not a drop");
  // Two hours old against a retention of one hour, so this drop is due at once while the other
  // stays.
  SetModified(storage_ / kOld, std::chrono::system_clock::now() - 2h);
  // The short interval brings a sweep soon, and port 0 lets the system choose the admin port.
  Start("127.0.0.1:0", {.retention = 1h, .interval = 20ms});
  const std::uint16_t admin = service_->adminPort();
  ASSERT_NE(admin, 0);
  const auto metrics = [&] {
    const auto page = Get(admin, "/metrics");
    // A failed request gives an empty page, which matches nothing, so the wait below simply tries
    // again.
    return page ? page->body : "";
  };

  // The sweep takes the old drop: two were there, one is left.
  EXPECT_TRUE(Eventually([&] {
    // The newlines on both sides tie the match to a whole line: a value of 10 or a longer metric
    // name does not pass for this one.
    return metrics().find("\nkorvel_sweep_removed_total 1\n") != std::string::npos;
  })) << metrics();
  EXPECT_NE(metrics().find("\nkorvel_drops_stored 1\n"), std::string::npos);

  const auto stored =
      Exchange(service_->port(), "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx");
  ASSERT_TRUE(stored && stored->status == 200);
  EXPECT_NE(metrics().find("\nkorvel_drops_stored 2\n"), std::string::npos);
  EXPECT_EQ(Get(service_->port(), std::string("/download/") + kKept)->status, 200);
  EXPECT_EQ(Get(service_->port(), "/healthz")->status, 200);
  // The download took one of the two drops. The health check in between leaves the gauge alone,
  // because its probe goes to the store beneath the metered one.
  EXPECT_NE(metrics().find("\nkorvel_drops_stored 1\n"), std::string::npos) << metrics();

  EXPECT_EQ(Get(admin, "/metrics", "POST")->status, 405);
  // The health check belongs to the main port only.
  EXPECT_EQ(Get(admin, "/healthz")->status, 404);
}

}  // namespace
}  // namespace korvel::server
