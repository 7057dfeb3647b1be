#include "server/ops/health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/store/directory/reopening_store.hpp"
#include "server/store/drop_id.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/header_lookup.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

using korvel::testing::HeaderOf;
using korvel::testing::ListDir;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;
using namespace std::chrono_literals;

// A check over a real directory, on a clock the test moves, counting the store's calls.
class HealthCheckTest : public ::testing::Test {
 protected:
  HealthCheckTest() { std::filesystem::create_directory(storage_); }

  Response Probe(const std::string& method = "GET") {
    Request request;
    request.method = method;
    request.target = request.path = "/healthz";
    return health_.Answer(request);
  }

  TempDir dir_;
  std::filesystem::path storage_ = dir_ / "uploads";
  testing::LogCapture logFile_;
  Logger log_{logFile_.fd()};
  ReopeningStore store_{storage_.string(), {.durableWrites = false}};
  testing::FaultyStore counted_{store_};
  std::chrono::steady_clock::time_point now_{};
  HealthCheck health_{counted_, log_, [this] { return now_; }};
};

TEST_F(HealthCheckTest, FollowsTheStorageAndLogsOnlyItsChanges) {
  EXPECT_EQ(Probe().status, 200);
  std::filesystem::remove_all(storage_);
  for (int i = 0; i < 2; ++i) {
    now_ += 1s;
    const Response broken = Probe();
    EXPECT_EQ(broken.status, 503);
    EXPECT_EQ(broken.body, "storage unavailable: create failed (not found)\n");
    EXPECT_EQ(HeaderOf(broken, "Cache-Control"), "no-store");
  }
  std::filesystem::create_directory(storage_);
  now_ += 1s;
  EXPECT_EQ(Probe().status, 200);

  const auto lines = logFile_.Lines();
  ASSERT_EQ(lines.size(), 2u) << logFile_.Messages();
  EXPECT_TRUE(lines[0].starts_with("Health check failed: create: ")) << lines[0];
  EXPECT_EQ(lines[1], "Health check passed again");
}

// A flood of probes costs the store one check a second, whatever their number.
TEST_F(HealthCheckTest, ProbesWithinASecondShareOneCheck) {
  std::vector<std::thread> probes;
  for (int i = 0; i < 8; ++i) {
    probes.emplace_back([this, i] { EXPECT_EQ(Probe(i % 2 ? "HEAD" : "GET").status, 200); });
  }
  for (auto& probe : probes) probe.join();
  EXPECT_EQ(counted_.Calls(testing::StoreOperation::kCreate), 1);

  // The result stands for a second, even when the store fails meanwhile.
  std::filesystem::remove_all(storage_);
  now_ += 999ms;
  EXPECT_EQ(Probe().status, 200);
  EXPECT_EQ(counted_.Calls(testing::StoreOperation::kCreate), 1);
  now_ += 1ms;
  EXPECT_EQ(Probe().status, 503);
  EXPECT_EQ(counted_.Calls(testing::StoreOperation::kCreate), 2);
}

// A result counts from when its check ended: the probes that waited behind a slow check take
// its result, instead of checking again one after another once the storage is back.
TEST_F(HealthCheckTest, ProbesThatWaitedForASlowCheckShareItsResult) {
  counted_.Inject(testing::StoreOperation::kCreate,
                  {.onCall = 0, .fail = std::nullopt, .before = [this] { now_ += 10s; }});
  EXPECT_EQ(Probe().status, 200);
  EXPECT_EQ(Probe().status, 200);
  EXPECT_EQ(counted_.Calls(testing::StoreOperation::kCreate), 1);
}

// Probe IDs are few and known: a check finds a free one among those another check holds, and
// the start-up clean-up asks for each without reading any drop.
TEST_F(HealthCheckTest, ProbesUseTheFreeProbeIdsAndLeftoversAreRemoved) {
  constexpr const char* kDrop = "0123abcd-4567-4890-abcd-ef0123456789";
  WriteFile(storage_ / kDrop, "a real drop");
  for (std::size_t slot = 1; slot < kProbeSlots; ++slot) {
    WriteFile(storage_ / ProbeDropId(slot), "held by another check");
  }
  EXPECT_EQ(Probe().status, 200);

  WriteFile(storage_ / ProbeDropId(0), "held by another check");
  now_ += 1s;
  EXPECT_EQ(Probe().body, "storage unavailable: publish failed (ID taken)\n");

  EXPECT_EQ(health_.RemoveLeftovers(), kProbeSlots);
  EXPECT_EQ(ListDir(storage_), std::vector<std::string>{kDrop});
  EXPECT_EQ(counted_.Calls(testing::StoreOperation::kTake), static_cast<int>(kProbeSlots + 1));
  now_ += 1s;
  EXPECT_EQ(Probe().status, 200);
}

}  // namespace
}  // namespace korvel::server
