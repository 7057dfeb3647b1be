// Keeps an event loop live around the blocking calls its handlers make. Storage work (a file
// system call, sendfile, a database round trip) runs inline where a request is handled, inside a
// BlockingRegion. A monitor thread looks at the regions on a short tick: when one has lasted
// past the threshold, asleep in the kernel (on a device, a lock, the network) rather than only
// waiting for a core, and fewer threads than the loop's own count are left outside such
// regions, it brings in a spare thread that runs the same loop. Once no region has been blocked
// for a calm spell and the loop has more free threads than its own count, as when a stall ends,
// the spares in excess stand aside, so that a crowd of threads does not contend for the loop's
// queue: they wait to be called back by the next stall, and retire when none comes within an
// idle spell. Under a steady load of blocking calls (flushes on a real disk) regions block all
// the time and the spares stay in the loop. A spare that finds no work for an idle spell retires
// as well. The spares are capped, so a device or database that hangs pins at most `maxThreads`.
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
    // How long no region must have been blocked before spares in excess stand aside. Shorter
    // than the gaps between flushes under load, spares would come and go between them.
    std::chrono::nanoseconds calmSpell = std::chrono::milliseconds(10);
    // How long a spare stays without work, or aside, before it retires; also how long the
    // monitor goes on ticking after the last region began before it parks.
    std::chrono::nanoseconds idleSpell = std::chrono::seconds(1);
  };

  // Runs the loop on the calling spare for up to the given time, or until it ran one handler:
  // how many it ran (0 when the time passed idle). With asio: io_context::run_one_for.
  using RunFor = std::function<std::size_t(std::chrono::nanoseconds)>;
  // Called on a spare as it stops running the loop (to stand aside or retire) after running
  // work: wakes one of the loop's threads for what the spare may have left queued. A loop may
  // keep the continuations a thread queues for that thread to run next, and wake nobody for
  // them (asio does); left there, they would wait for the loop's next event. With asio: post an
  // empty handler from outside the loop.
  using HandBack = std::function<void()>;

  BlockingMonitor(Settings settings, RunFor runFor, HandBack handBack = {});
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

  // Spares there now (running the loop or aside), those of them standing aside, and spares
  // brought in since the start.
  std::size_t Spares() const;
  std::size_t SparesAside() const;
  std::uint64_t SparesStarted() const;

 private:
  friend class BlockingRegion;
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<BlockingSlot> Register();
  void Unregister(const std::shared_ptr<BlockingSlot>& slot);
  void Rouse();
  void Watch();
  // Under mutex_: one look. Asks spares in excess to stand aside, calls spares aside back
  // where threads are short, and returns how many more to bring in.
  std::size_t SparesWanted(std::int64_t now);
  void StartSpare();
  void RunSpare(const std::shared_ptr<BlockingSlot>& slot);
  // Whether the spare on `slot` is asked to stand aside; it takes the request if so.
  bool AskedAside();
  // The spare on `slot` waits aside until called back (true) or for an idle spell, after which
  // it retires (false).
  bool StandAside(const std::shared_ptr<BlockingSlot>& slot);
  // Under mutex_: the spare on `slot` leaves; it is unregistered and left for the monitor to join.
  void RetireLocked(const std::shared_ptr<BlockingSlot>& slot);
  void JoinRetired();  // under mutex_
  // Under mutex_: the thread on `slot` has been in one region past the threshold, asleep in the
  // kernel rather than waiting for a core.
  bool Blocked(BlockingSlot& slot, std::int64_t now) const;

  const Settings settings_;
  const RunFor runFor_;
  const HandBack handBack_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::list<std::shared_ptr<BlockingSlot>> slots_;
  std::size_t spares_ = 0;
  std::uint64_t sparesStarted_ = 0;
  std::vector<std::thread> spareThreads_;  // joined at Stop; retired ones are joined lazily
  std::vector<std::thread::id> retired_;
  // What spares waiting aside wait on to be called back.
  std::condition_variable callBack_;
  // How many running spares the last look asked to stand aside; each takes one as it leaves.
  std::atomic<std::size_t> askedAside_{0};
  // When a look last saw a region blocked (0: never). Under mutex_.
  std::int64_t lastBlocked_ = 0;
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
