// A bounded soak of the real server: many clients uploading and fetching drops at once while
// thousands of idle connections stay open. Nothing may be lost or served twice, and the
// server's memory and descriptors must not grow with the traffic.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/open_file_limit.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"

namespace korvel::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::chrono::seconds SoakDuration() {
  const char* text = std::getenv("KORVEL_SOAK_SECONDS");
  return std::chrono::seconds(text != nullptr ? std::atoi(text) : 10);
}

std::string UploadRequest(const std::string& body) {
  return "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string DownloadRequest(const std::string& id) {
  return "GET /download/" + id + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

struct SoakCounters {
  std::atomic<long> uploads{0};
  std::atomic<long> downloads{0};
  std::atomic<long> failures{0};
  std::mutex idsMutex;
  std::set<std::string> ids;
};

// One client: upload a random body, fetch it back, check the bytes, check it is gone.
void ClientLoop(std::uint16_t port, int seed, std::chrono::steady_clock::time_point until,
                SoakCounters& counters) {
  std::mt19937 random(static_cast<unsigned>(seed));
  std::uniform_int_distribution<int> sizes(0, 6000);
  while (std::chrono::steady_clock::now() < until) {
    std::string body(static_cast<std::size_t>(sizes(random)), '\0');
    for (char& c : body) c = static_cast<char>('a' + random() % 26);

    auto stored = Exchange(port, UploadRequest(body));
    if (!stored || stored->status != 200 || stored->body.size() != 36) {
      ++counters.failures;
      continue;
    }
    ++counters.uploads;
    {
      std::lock_guard lock(counters.idsMutex);
      if (!counters.ids.insert(stored->body).second) ++counters.failures;  // a duplicate ID
    }
    auto fetched = Exchange(port, DownloadRequest(stored->body));
    if (!fetched || fetched->status != 200 || fetched->body != body) {
      ++counters.failures;
      continue;
    }
    ++counters.downloads;
    auto again = Exchange(port, DownloadRequest(stored->body));
    if (!again || again->status != 404) ++counters.failures;
  }
}

TEST(LoadEndToEnd, MixedTrafficBesideIdleConnectionsLosesNothing) {
  RaiseOpenFileLimit();
  ServerProcess server(KORVEL_BINARY);
  pid_t pid = server.process().pid();
  int fdsBefore = CountOpenFds(pid);

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(idle.back()->connected()) << "idle connection " << i;
  }

  SoakCounters counters;
  auto start = std::chrono::steady_clock::now();
  auto duration = SoakDuration();
  auto run = [&](std::chrono::steady_clock::time_point until, int clients) {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back(ClientLoop, server.port(), i, until, std::ref(counters));
    }
    for (auto& thread : threads) thread.join();
  };
  // Warm up for a fifth of the run, then measure memory over the rest.
  run(start + duration / 5, 64);
  long rssAfterWarmUp = ResidentKib(pid);
  run(start + duration, 64);
  long rssAtEnd = ResidentKib(pid);

  EXPECT_EQ(counters.failures.load(), 0);
  EXPECT_GT(counters.uploads.load(), 0);
  EXPECT_EQ(counters.uploads.load(), counters.downloads.load());
  EXPECT_TRUE(server.StoredDrops().empty()) << "drops left behind";
  // Flat: allow allocator noise, not growth with the number of requests served. Sanitizer
  // builds hold freed memory back on purpose, so their RSS says nothing about leaks.
  if (!kSanitized) {
    EXPECT_LT(rssAtEnd, rssAfterWarmUp + 16 * 1024)
        << "RSS grew from " << rssAfterWarmUp << " KiB to " << rssAtEnd << " KiB";
  }

  // A fresh client is still served beside the idle crowd.
  auto stored = Exchange(server.port(), UploadRequest("still here"));
  ASSERT_TRUE(stored && stored->status == 200);
  auto fetched = Exchange(server.port(), DownloadRequest(stored->body));
  ASSERT_TRUE(fetched && fetched->body == "still here");

  idle.clear();
  // Descriptors of closed connections are released once the server sees the close.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (CountOpenFds(pid) > fdsBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(CountOpenFds(pid), fdsBefore);
  std::printf(
      "soak: %ld uploads, %ld downloads in %llds beside 2000 idle connections, "
      "RSS %ld -> %ld KiB\n",
      counters.uploads.load(), counters.downloads.load(), static_cast<long long>(duration.count()),
      rssAfterWarmUp, rssAtEnd);
}

}  // namespace
}  // namespace korvel::testing
