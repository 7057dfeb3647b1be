// Keeps an event loop live around the blocking calls its handlers make. Storage work (a file
// system call, sendfile, a database round trip) runs inline where a request is handled, inside a
// BlockingRegion. A monitor thread looks at the regions on a short tick: when one has lasted
// past the threshold, asleep in the kernel (on a device, a lock, the network) rather than only
// waiting for a core, and fewer threads than the loop's own count are left outside such
// regions, it brings in a spare thread that runs the same loop. A spare retires once it has found
// no work for an idle spell, or once the loop has had more free threads than its own count for that
// long. The spares are capped, so a device or database that hangs pins at most `maxThreads`.
//
// A region costs one clock read, a few stores and a load on its thread's own slot: no lock and no
// wake-up, except the one that rouses a parked monitor (it parks when no region has begun for a
// while).
//
// Thread-safe. Worker registrations and regions may come from any thread; a region on a thread
// that is not registered as a worker does nothing. Stop (and the destructor) joins the monitor
// and every spare; it must not be called from a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::server {

class BlockingMonitor {
 public:
  struct Settings {
    // The loop's own threads: the monitor keeps this many free to run it.
    std::size_t threads = 2;
    // Own threads and spares together, at most.
    std::size_t maxThreads = 64;
    // A region this long counts as blocked. Fast storage calls take microseconds; a flush on a
    // real disk takes about one to ten milliseconds, and that is what spares are for.
    std::chrono::nanoseconds threshold = std::chrono::milliseconds(1);
    // How often the monitor looks while regions are under way.
    std::chrono::nanoseconds tick = std::chrono::milliseconds(1);
    // How long a spare stays without work, or in surplus, before it retires; also how long the
    // monitor goes on ticking after the last region began before it parks.
    std::chrono::nanoseconds idleSpell = std::chrono::seconds(1);
  };

  // Runs the loop on the calling spare for up to the given time, or until it ran one handler:
  // how many it ran (0 when the time passed idle). With asio: io_context::run_one_for.
  using RunFor = std::function<std::size_t(std::chrono::nanoseconds)>;

  BlockingMonitor(Settings settings, RunFor runFor);
  ~BlockingMonitor();
  BlockingMonitor(const BlockingMonitor&) = delete;
  BlockingMonitor& operator=(const BlockingMonitor&) = delete;

  // Registers the calling thread as one of the loop's threads while it lives: its regions are
  // watched. One per thread at a time.
  class Worker {
   public:
    explicit Worker(BlockingMonitor& monitor);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

   private:
    BlockingMonitor& monitor_;
    std::shared_ptr<struct BlockingSlot> slot_;
  };

  // Stops bringing spares in, asks the spares to retire and joins them and the monitor. The
  // spares finish the handler they are on first. Called from one thread at a time.
  void Stop();

  // Spares running now, and spares brought in since the start.
  std::size_t Spares() const;
  std::uint64_t SparesStarted() const;

 private:
  friend class BlockingRegion;
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<BlockingSlot> Register();
  void Unregister(const std::shared_ptr<BlockingSlot>& slot);
  void Rouse();
  void Watch();
  // Under mutex_: one look, how many spares to bring in now; and bringing one in.
  std::size_t SparesWanted(std::int64_t now);
  void StartSpare();
  void RunSpare(const std::shared_ptr<BlockingSlot>& slot);
  // Whether the spare on `slot` leaves now (`anyway`: idle, or the loop stopped); if so, it is
  // unregistered and left for the monitor to join.
  bool Retire(const std::shared_ptr<BlockingSlot>& slot, bool anyway, std::int64_t now);
  void JoinRetired();  // under mutex_
  // Under mutex_: the thread on `slot` has been in one region past the threshold, asleep in the
  // kernel rather than waiting for a core.
  bool Blocked(BlockingSlot& slot, std::int64_t now) const;

  const Settings settings_;
  const RunFor runFor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::list<std::shared_ptr<BlockingSlot>> slots_;
  std::size_t spares_ = 0;
  std::uint64_t sparesStarted_ = 0;
  std::vector<std::thread> spareThreads_;  // joined at Stop; retired ones are joined lazily
  std::vector<std::thread::id> retired_;
  // The loop has more free threads than its own count: since when (0 when it has not). Under
  // mutex_, as the looks that set it and the spares that read it are.
  std::int64_t surplusSince_ = 0;
  std::atomic<bool> parked_{false};
  bool stopping_ = false;
  std::thread monitor_;
};

// Marks the calling thread as inside a blocking call while it lives. Cheap enough to put around
// every storage call.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  BlockingSlot* slot_;
};

// Runs work() inside a BlockingRegion and returns what it returns.
template <typename Work>
decltype(auto) Blocking(Work&& work) {
  const BlockingRegion region;
  return std::forward<Work>(work)();
}

}  // namespace korvel::server
