// The real server when resources run out: the storage directory gone, a full disk, no file
// descriptors left, thousands of idle connections. It answers what it can and keeps serving.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/open_file_limit.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The korvel binary behind a shell that first applies `limits` (e.g. "ulimit -f 64").
class LimitedBinary {
 public:
  explicit LimitedBinary(const std::string& limits) {
    WriteFile(path(), "#!/bin/sh\n" + limits + " || exit 99\nexec '" KORVEL_BINARY "' \"$@\"\n");
    fs::permissions(path(), fs::perms::owner_all);
  }
  std::string path() const { return (dir_ / "korvel").string(); }

 private:
  TempDir dir_;
};

// CPU time used by process `pid` so far, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);  // utime and stime
  }
  return ticks;
}

// An upload of `size` bytes is refused with "Storage error", logged with `reason`, and no drop
// is announced or left behind.
void ExpectStorageError(ServerProcess& server, std::size_t size, const std::string& reason) {
  const auto refused = Exchange(server.port(), UploadRequest(std::string(size, 'f')));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "Storage error\n");
  const std::string log = server.process().Stderr();
  EXPECT_NE(log.find(" Disk write error: "), std::string::npos) << log;
  EXPECT_NE(log.find(reason + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Stored new item"), std::string::npos) << log;
  EXPECT_TRUE(server.StoredDrops().empty());
  EXPECT_TRUE(server.process().Running());
}

TEST(ServerResources, StorageDirectoryRemovedWhileRunning) {
  ServerProcess server(KORVEL_BINARY);
  fs::remove_all(server.storage());
  ExpectStorageError(server, 10, "No such file or directory");
  fs::create_directory(server.storage());
  ExpectServing(server.port());
}

TEST(ServerResources, FullDiskIsAStorageError) {
  // Files may grow to 32 KiB: a bigger upload fails part-way through its write.
  const LimitedBinary binary("ulimit -f 64");
  ServerProcess server(binary.path());
  ExpectStorageError(server, 100 * 1024, "File too large");
  ExpectServing(server.port());
}

TEST(ServerResources, ScarceDescriptorsPauseAcceptingWithoutSpinning) {
  RaiseOpenFileLimit();
  const LimitedBinary binary("ulimit -n 48");
  ServerProcess server(binary.path());
  const pid_t pid = server.process().pid();
  // Served once while descriptors are plenty. This also lets a sanitizer build's runtime make
  // its first type checks, which need a descriptor of their own, before there is none.
  ExpectServing(server.port());

  // More connections than the server has descriptors: the connection cap, held below the
  // descriptor limit, stops accepting before accept could fail, and the rest wait in the
  // backlog.
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 80; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(crowd.back()->connected());
  }
  ASSERT_TRUE(server.process().WaitForOutput("http: connection limit reached", true, 10s))
      << server.process().Stderr();
  // A window to watch the process while it cannot accept: a spinning accept or retry would burn
  // a whole core through it.
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(1500ms);
  const long used = CpuTicks(pid) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks while accept failed: " << used;
  EXPECT_TRUE(server.process().Running());

  crowd.clear();
  ExpectServing(server.port(), 10000ms);
}

// Stalled uploads hold two descriptors each: enough of them must not leave the server unable to
// accept, so past their share new uploads are refused and health checks are still answered.
TEST(ServerResources, StalledUploadsLeaveDescriptorsForOthers) {
  RaiseOpenFileLimit();
  const LimitedBinary binary("ulimit -n 128");
  ServerProcess server(binary.path());
  const std::string unknown =
      "GET /download/00000000-0000-4000-8000-000000000000 HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 60; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.port()));
    stalled.back()->Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nab");
    // An answer on another connection: this upload's file is open before the next one comes.
    const auto answer = Exchange(server.port(), unknown);
    ASSERT_TRUE(answer && answer->status == 404) << server.process().Stderr();
    // A refused upload's client goes, as a client that read its answer would.
    if (!stalled.back()->ReadResponse(20ms).empty()) stalled.pop_back();
  }
  EXPECT_LT(stalled.size(), 60u);
  const auto health = Exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(health.has_value()) << server.process().Stderr();
  EXPECT_EQ(health->status, 200);
  const std::string log = server.process().Stderr();
  EXPECT_NE(log.find("http: upload refused: too many descriptors in use"), std::string::npos);
  EXPECT_EQ(log.find("Accept error"), std::string::npos) << log;
  stalled.clear();
  ExpectServing(server.port(), 10000ms);
}

// The server's descriptor count once start-up has settled: the start-up probe's connection and
// the first sweep's directory handle come and go, and counting one of them into the baseline
// would expect a connection too many.
int SettledFdCount(pid_t pid) {
  int lowest = CountOpenFds(pid);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (int steady = 0; steady < 5 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    const int now = CountOpenFds(pid);
    steady = now == lowest ? steady + 1 : 0;
    lowest = std::min(lowest, now);
  }
  return lowest;
}

TEST(ServerResources, ThousandsOfIdleConnectionsDoNotStopOtherClients) {
  RaiseOpenFileLimit();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const int count = static_cast<int>(std::min<rlim_t>(5000, limit.rlim_cur - 200));
  ServerProcess server(KORVEL_BINARY);
  const pid_t pid = server.process().pid();
  const int fdsBefore = SettledFdCount(pid);
  const long rssBefore = ResidentKib(pid);

  // Half of them stop in the middle of a request header.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Le"));
    }
  }
  const int expected = fdsBefore + count;
  Eventually([&] { return CountOpenFds(pid) >= expected; }, 20s);
  ASSERT_GE(CountOpenFds(pid), expected) << "the server did not take every connection";

  ExpectServing(server.port());
  const long perConnection = (ResidentKib(pid) - rssBefore) * 1024 / count;
  // Sanitizers keep shadow memory for every byte the server touches, so allow them more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const long perConnectionLimit = 64 * 1024;
#else
  const long perConnectionLimit = 16 * 1024;
#endif
  EXPECT_LT(perConnection, perConnectionLimit) << "bytes of memory per idle connection";
  RecordProperty("IdleConnectionBytes", std::to_string(perConnection));
}

// A slowloris: thousands of connections that keep sending header bytes but never finish a
// header. Each is closed once its header time is up, and a normal client is served meanwhile.
TEST(ServerResources, ASlowlorisIsGoneAfterTheHeaderTimeout) {
  RaiseOpenFileLimit();
  constexpr int kCount = 2000;
  constexpr auto kHeaderTimeout = 3s;
  ServerSettings settings;
  settings.rawConfig =
      R"({"port":"@PORT@","storage_path":"uploads","max_file_size":1048576,"retention":"24h",)"
      R"("header_timeout":"3s"})";
  ServerProcess server(KORVEL_BINARY, settings);

  const auto opened = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < kCount; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(crowd.back()->connected()) << "connection " << i;
    crowd.back()->Send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ");
  }
  const auto allOpen = std::chrono::steady_clock::now();

  // One more header byte to each in turn until the server has closed them all; a send fails
  // once the server's close has come back.
  std::vector<bool> gone(kCount, false);
  std::chrono::steady_clock::time_point firstGone{};
  std::chrono::steady_clock::time_point lastGone{};
  std::thread trickle([&] {
    const auto deadline = std::chrono::steady_clock::now() + kHeaderTimeout + 60s;
    int left = kCount;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < kCount; ++i) {
        if (gone[i] || crowd[i]->Send("a")) continue;
        gone[i] = true;
        --left;
        lastGone = std::chrono::steady_clock::now();
        if (firstGone == std::chrono::steady_clock::time_point{}) firstGone = lastGone;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    ExpectServing(server.port());
  }
  trickle.join();

  EXPECT_EQ(std::count(gone.begin(), gone.end(), true), kCount);
  EXPECT_GE(firstGone - opened, kHeaderTimeout);
  // All gone within the header time of the last one opened, give or take scheduling.
  EXPECT_LT(lastGone - allOpen, kHeaderTimeout + 10s);
  // A crowd's closes are summarised, not logged one by one: a line with the count of those
  // held back since the last one logged.
  const std::string log = server.process().Stderr();
  const std::string line = "http: connection closed: no complete request header";
  std::size_t lines = 0;
  std::size_t counted = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++lines;
    ++counted;
    const auto end = log.find('\n', at);
    const auto more = log.find("(and ", at);
    if (more < end) counted += std::stoul(log.substr(more + 5, end - more - 5));
  }
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LT(lines, static_cast<std::size_t>(kCount / 20)) << log;
  EXPECT_LE(counted, static_cast<std::size_t>(kCount));
  ExpectServing(server.port());
}

}  // namespace
}  // namespace korvel::testing
