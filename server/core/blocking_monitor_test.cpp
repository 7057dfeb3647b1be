#include "server/core/blocking_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"

namespace korvel::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::testing::Eventually;

// The smallest event loop: jobs run one at a time on whichever thread asks first.
class JobLoop {
 public:
  void Post(std::function<void()> job) {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

  std::size_t RunFor(std::chrono::nanoseconds time) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, time, [this] { return stopped_ || !jobs_.empty(); }) || stopped_) {
      return 0;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    return 1;
  }

  void Stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
  }

  bool Stopped() {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
};

// A loop with its own threads, each a worker of the monitor, and a gate that holds jobs inside
// a blocking region until it opens.
class BlockingMonitorTest : public ::testing::Test {
 protected:
  void Start(BlockingMonitor::Settings settings) {
    monitor_.emplace(settings,
                     [this](std::chrono::nanoseconds time) { return loop_.RunFor(time); });
    for (std::size_t i = 0; i < settings.threads; ++i) {
      own_.emplace_back([this] {
        const BlockingMonitor::Worker worker(*monitor_);
        while (!loop_.Stopped()) loop_.RunFor(10ms);
      });
    }
  }

  void TearDown() override {
    Open();
    loop_.Stop();
    for (auto& thread : own_) thread.join();
    if (monitor_) monitor_->Stop();
  }

  // A job that blocks, inside a region, until the gate opens.
  void PostStuck() {
    loop_.Post([this] {
      const BlockingRegion region;
      gate_.wait();
    });
  }

  void Open() {
    if (!opened_) gate_promise_.set_value();
    opened_ = true;
  }

  JobLoop loop_;
  std::optional<BlockingMonitor> monitor_;
  std::vector<std::thread> own_;
  std::promise<void> gate_promise_;
  std::shared_future<void> gate_ = gate_promise_.get_future().share();
  bool opened_ = false;
};

TEST_F(BlockingMonitorTest, AStuckRegionBringsASpareThatRunsTheOtherWork) {
  constexpr auto kThreshold = 1ms;
  constexpr auto kTick = 1ms;
  Start({.threads = 1, .maxThreads = 4, .threshold = kThreshold, .tick = kTick, .idleSpell = 1s});
  const auto stuckAt = Clock::now();
  PostStuck();
  std::promise<Clock::time_point> ran;
  loop_.Post([&ran] { ran.set_value(Clock::now()); });
  auto answer = ran.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready)
      << "the other job waited behind the stuck one";
  EXPECT_EQ(monitor_->SparesStarted(), 1u);
  // Within the threshold and a tick, give or take the scheduler of a shared machine.
  EXPECT_LT(answer.get() - stuckAt, kThreshold + kTick + 250ms);
}

TEST_F(BlockingMonitorTest, SparesRetireOnceTheStallEnds) {
  Start({.threads = 1, .maxThreads = 4, .threshold = 1ms, .tick = 1ms, .idleSpell = 50ms});
  PostStuck();
  ASSERT_TRUE(Eventually([&] { return monitor_->Spares() == 1; }, 10s));
  Open();
  EXPECT_TRUE(Eventually([&] { return monitor_->Spares() == 0; }, 10s));
}

// Once a stall ends the spares stop taking the loop's work at once, rather than a crowd of
// threads contending for it until their idle spell is up; the next stall calls them back.
TEST_F(BlockingMonitorTest, SparesStandAsideWhenTheStallEndsAndComeBackForTheNext) {
  Start({.threads = 1, .maxThreads = 4, .threshold = 1ms, .tick = 1ms, .idleSpell = 60s});
  PostStuck();
  ASSERT_TRUE(Eventually([&] { return monitor_->Spares() == 1; }, 10s));
  Open();
  ASSERT_TRUE(Eventually([&] { return monitor_->SparesAside() == 1; }, 10s));

  std::promise<void> secondOpen;
  struct OpenAtEnd {
    std::promise<void>& promise;
    ~OpenAtEnd() { promise.set_value(); }
  } openAtEnd{secondOpen};
  loop_.Post([second = secondOpen.get_future().share()] {
    const BlockingRegion region;
    second.wait();
  });
  std::promise<void> ran;
  loop_.Post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready)
      << "the other job waited behind the second stall";
  EXPECT_EQ(monitor_->SparesStarted(), 1u);
  EXPECT_EQ(monitor_->SparesAside(), 0u);
}

// Under a steady stream of blocking calls (flushes on a disk) some region is always blocked:
// the spares stay in the loop rather than stand aside between calls and wait to be called back.
TEST_F(BlockingMonitorTest, SparesStayInTheLoopWhileRegionsKeepBlocking) {
  Start({.threads = 1, .maxThreads = 4, .threshold = 1ms, .tick = 1ms, .idleSpell = 60s});
  constexpr int kJobs = 200;
  std::atomic<int> done = 0;
  for (int i = 0; i < kJobs; ++i) {
    loop_.Post([&done] {
      {
        const BlockingRegion region;
        std::this_thread::sleep_for(3ms);
      }
      ++done;
    });
  }
  std::size_t mostAside = 0;
  while (done < kJobs) {
    mostAside = std::max(mostAside, monitor_->SparesAside());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(monitor_->SparesStarted(), 0u);
  EXPECT_EQ(mostAside, 0u);
}

TEST_F(BlockingMonitorTest, SparesLeaveAsSoonAsTheLoopStops) {
  Start({.threads = 1, .maxThreads = 4, .threshold = 1ms, .tick = 1ms, .idleSpell = 60s});
  PostStuck();
  ASSERT_TRUE(Eventually([&] { return monitor_->Spares() == 1; }, 10s));
  const auto stopping = Clock::now();
  Open();
  loop_.Stop();
  for (auto& thread : own_) thread.join();
  own_.clear();
  monitor_->Stop();
  EXPECT_LT(Clock::now() - stopping, 10s) << "the spare waited for its idle spell";
}

TEST_F(BlockingMonitorTest, TheCapBoundsTheThreadsThatStuckWorkPins) {
  Start({.threads = 2, .maxThreads = 5, .threshold = 1ms, .tick = 1ms, .idleSpell = 1s});
  for (int i = 0; i < 12; ++i) PostStuck();
  // Two own threads and three spares, all stuck: no fourth spare however long it lasts.
  ASSERT_TRUE(Eventually([&] { return monitor_->Spares() == 3; }, 10s));
  std::this_thread::sleep_for(50ms);  // fifty more ticks in which the cap must hold
  EXPECT_EQ(monitor_->Spares(), 3u);
  EXPECT_EQ(monitor_->SparesStarted(), 3u);
}

TEST_F(BlockingMonitorTest, ShortRegionsBringNoSpare) {
  Start({.threads = 1, .maxThreads = 4, .threshold = 200ms, .tick = 1ms, .idleSpell = 1s});
  std::promise<void> done;
  loop_.Post([&] {
    for (int i = 0; i < 1000; ++i) {
      const BlockingRegion region;
    }
    done.set_value();
  });
  done.get_future().wait();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(monitor_->SparesStarted(), 0u);
}

// A thread that computes, or waits for a core on a busy machine, is not blocked: a spare could
// not run either.
TEST_F(BlockingMonitorTest, ALongRegionThatOnlyComputesBringsNoSpare) {
  Start({.threads = 1, .maxThreads = 4, .threshold = 1ms, .tick = 1ms, .idleSpell = 1s});
  std::promise<void> done;
  loop_.Post([&] {
    const BlockingRegion region;
    const auto until = Clock::now() + 100ms;
    while (Clock::now() < until) {
    }
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_EQ(monitor_->SparesStarted(), 0u);
}

TEST_F(BlockingMonitorTest, AParkedMonitorWakesForTheFirstRegion) {
  Start({.threads = 1, .maxThreads = 4, .threshold = 1ms, .tick = 1ms, .idleSpell = 5ms});
  std::this_thread::sleep_for(50ms);  // long idle: the monitor has parked
  PostStuck();
  std::promise<void> ran;
  loop_.Post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingRegion, DoesNothingOffTheLoopsThreads) {
  const BlockingRegion outer;
  const BlockingRegion inner;
  EXPECT_EQ(Blocking([] { return 7; }), 7);
}

}  // namespace
}  // namespace korvel::server
