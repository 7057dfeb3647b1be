// Downloads racing the expiry sweep on threads, as they do in the running server: every drop is
// either served once or expired, never both and never lost, and a served drop carries exactly
// its own bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/drop/drop_service.hpp"
#include "server/ops/expiry.hpp"
#include "server/store/directory/directory_store.hpp"
#include "tests/support/file_time.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

using korvel::testing::ListDir;
using korvel::testing::LogCapture;
using korvel::testing::SetModified;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;
using namespace std::chrono_literals;

// Each drop sits alone in a storage directory of its own, and the threads meet at a barrier
// before each one, so that every drop is raced for rather than the first few.
constexpr int kDrops = 200;
constexpr int kDownloaders = 2;

// How many log lines end with `message` + id, by id.
std::map<std::string, int> CountLines(const std::string& log, const std::string& message) {
  std::map<std::string, int> counts;
  for (std::size_t at = log.find(message); at != std::string::npos;
       at = log.find(message, at + 1)) {
    const std::size_t from = at + message.size();
    ++counts[log.substr(from, log.find('\n', from) - from)];
  }
  return counts;
}

struct RaceCase {
  const char* name;
  std::chrono::nanoseconds ttl;
  std::chrono::nanoseconds age;  // of every drop when the race starts
};

TEST(ExpiryRace, EachDropIsServedOnceOrExpiredNeverBoth) {
  const RaceCase cases[] = {
      {"zero retention, drops a minute old", 0ns, 1min},
      {"negative retention, drops dated into the future", -1h, -30min},
  };
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const LogCapture logFile;
    const Logger log(logFile.fd());

    struct Drop {
      std::string storagePath;
      std::string id;
      std::string contents;  // distinct per drop and longer than one read, so a torn read shows
      std::atomic<int> served{0};
      std::unique_ptr<DirectoryStore> store;
    };
    std::vector<Drop> drops(kDrops);
    for (int i = 0; i < kDrops; ++i) {
      Drop& drop = drops[static_cast<std::size_t>(i)];
      const std::filesystem::path storage = dir / std::to_string(i);
      std::filesystem::create_directory(storage);
      drop.storagePath = storage.string();
      drop.id = NewDropId();
      while (drop.contents.size() < 70'000) drop.contents += std::to_string(i) + "|" + drop.id;
      drop.store = DirectoryStore::Open(storage.string()).value();
      WriteFile(storage / drop.id, drop.contents);
      SetModified(storage / drop.id, std::chrono::system_clock::now() - c.age);
    }

    std::atomic<int> unexpected{0};
    std::barrier meet(kDownloaders + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kDownloaders; ++t) {
      threads.emplace_back([&] {
        for (Drop& drop : drops) {
          meet.arrive_and_wait();
          Request request;
          request.method = "GET";
          request.target = request.path = "/download/" + drop.id;
          const Response response = handleDownload(request, *drop.store, log);
          if (response.status == 200 && response.body == drop.contents) {
            ++drop.served;
          } else if (response.status != 404 ||
                     response.body != "File not found or already burnt\n") {
            ++unexpected;
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (const Drop& drop : drops) {
        meet.arrive_and_wait();
        cleanupExpiredFiles(drop.storagePath, c.ttl, log);
      }
    });
    for (std::thread& thread : threads) thread.join();

    const std::string logText = logFile.Text();
    const auto burnt = CountLines(logText, " Item retrieved and burned: ");
    const auto expired = CountLines(logText, " Expired and removed: ");
    EXPECT_EQ(unexpected.load(), 0);
    int servedDrops = 0;
    for (const Drop& drop : drops) {
      const int timesServed = drop.served.load();
      const int timesExpired = expired.count(drop.id) != 0 ? expired.at(drop.id) : 0;
      EXPECT_LE(timesServed, 1) << drop.id;
      EXPECT_EQ(timesServed, burnt.count(drop.id) != 0 ? burnt.at(drop.id) : 0) << drop.id;
      EXPECT_EQ(timesServed + timesExpired, 1) << drop.id;
      EXPECT_TRUE(ListDir(drop.storagePath).empty()) << drop.id;
      servedDrops += timesServed;
    }
    RecordProperty(c.ttl < 0ns ? "ServedNegativeTtl" : "ServedZeroTtl", servedDrops);
  }
}

}  // namespace
}  // namespace korvel::server
