// The storage pool: work runs off the caller's thread, a job that waits on a slow device holds
// up only its own thread, and stopping runs what was accepted and nothing after.
#include "server/http/storage_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "server/store/directory/directory_store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

using korvel::testing::FaultyStore;
using korvel::testing::StoreFault;
using korvel::testing::StoreOperation;
using korvel::testing::TempDir;
using namespace std::chrono_literals;

// Long enough for any healthy machine; only a broken pool waits this long.
constexpr auto kPatience = 30s;

TEST(StoragePool, RunsWorkOffTheCallersThreadAndHandsItsResultOn) {
  StoragePool pool;
  std::promise<std::pair<std::thread::id, std::thread::id>> threads;
  std::promise<std::unique_ptr<int>> result;
  ASSERT_TRUE(pool.Run(
      [] {
        return std::pair{std::this_thread::get_id(), std::make_unique<int>(42)};
      },
      [&](auto done) {
        threads.set_value({done.first, std::this_thread::get_id()});
        result.set_value(std::move(done.second));
      }));
  auto [workThread, doneThread] = threads.get_future().get();
  EXPECT_NE(workThread, std::this_thread::get_id());
  EXPECT_EQ(doneThread, workThread);
  EXPECT_EQ(*result.get_future().get(), 42);
}

TEST(StoragePool, ATakeStuckOnTheDeviceHoldsUpNeitherAStatNorTheCaller) {
  TempDir dir;
  auto directory = DirectoryStore::Open(dir.path().string());
  ASSERT_TRUE(directory);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  {
    auto writer = (*directory)->Create(id, {});
    ASSERT_TRUE(writer && (*writer)->Write(std::string("slow to burn")) && (*writer)->Publish());
  }
  FaultyStore store(**directory);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  store.Inject(StoreOperation::kTake, StoreFault{.onCall = 1, .fail = {}, .before = [&] {
                                                   entered.set_value();
                                                   released.wait();
                                                 }});

  StoragePool pool(2);
  std::promise<StorageResult<std::unique_ptr<DropReader>>> taken;
  ASSERT_TRUE(pool.Run([&] { return store.Take(id, {}); },
                       [&](auto result) { taken.set_value(std::move(result)); }));
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

  std::promise<StorageResult<DropMetadata>> stat;
  ASSERT_TRUE(pool.Run([&] { return store.Stat(id); },
                       [&](auto result) { stat.set_value(std::move(result)); }));
  auto statDone = stat.get_future();
  const bool statWasFree = statDone.wait_for(kPatience) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(statWasFree);
  EXPECT_EQ(statDone.get()->size, 12u);
  auto reader = taken.get_future().get();
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->Metadata().size, 12u);
}

TEST(StoragePool, RunsAsManyJobsAtOnceAsItHasThreadsAndNoMore) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int peak = 0;
  bool open = false;
  {
    StoragePool pool(3);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.Post([&] {
        std::unique_lock lock(mutex);
        peak = std::max(peak, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --running;
      }));
    }
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return running == 3; }));
    open = true;
    changed.notify_all();
  }
  EXPECT_EQ(peak, 3);
}

// The look lane asks the pool first; a pool whose threads are all held up turns the job away.
TEST(StoragePool, PostUnlessStalledTakesAJobWhileThePoolKeepsUp) {
  StoragePool pool(1);
  std::promise<void> firstGate;
  std::promise<void> firstRunning;
  ASSERT_TRUE(pool.Post([&, open = firstGate.get_future()] {
    firstRunning.set_value();
    open.wait();
  }));
  firstRunning.get_future().wait();

  std::promise<void> secondGate;
  std::atomic<int> ran{0};
  StoragePool::Job second = [&, open = secondGate.get_future().share()] {
    ++ran;
    open.wait();
  };
  // The one thread has been on its job for longer than "held up" means here.
  EXPECT_FALSE(pool.PostUnlessStalled(second, 0ns));
  ASSERT_TRUE(second) << "a refused job is the caller's again";
  // Not yet held up by this measure: the job waits its turn in the queue.
  StoragePool::Job queued = [&] { ++ran; };
  EXPECT_TRUE(pool.PostUnlessStalled(queued, 1h));

  firstGate.set_value();
  ASSERT_TRUE(korvel::testing::Eventually([&] { return ran == 1; }));
  ASSERT_TRUE(korvel::testing::Eventually([&] { return pool.PostUnlessStalled(second, 0ns); }));
  ASSERT_TRUE(korvel::testing::Eventually([&] { return ran == 2; }));
  StoragePool::Job third = [&] { ++ran; };
  EXPECT_FALSE(pool.PostUnlessStalled(third, 0ns));
  secondGate.set_value();
  pool.Stop();
  EXPECT_EQ(ran, 2);
}

TEST(StoragePool, StoppingRunsEveryAcceptedJobOnceAndRefusesTheRest) {
  StoragePool pool(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Post([open] { open.wait(); }));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pool.Run([] { return 1; }, [&](int one) { ran += one; }));
  }
  // Still queued behind the gate when Stop begins, unless this thread is very slow.
  gate.set_value();
  pool.Stop();
  EXPECT_EQ(ran, 100);

  auto token = std::make_shared<int>(0);
  EXPECT_FALSE(pool.Post([token, &ran] { ++ran; }));
  EXPECT_EQ(token.use_count(), 1);  // the refused job is gone, not parked
  pool.Stop();
  EXPECT_EQ(ran, 100);
}

}  // namespace
}  // namespace korvel::server
