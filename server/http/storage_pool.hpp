// A few threads for blocking storage work, so that a slow device or database stalls only the
// requests that wait for it and never a network thread. Run(work, done) runs work() on a pool
// thread and then hands its result to done on that same thread; done is where a caller posts
// the result back to its own event loop.
//
// The queue has no bound of its own, on purpose: each connection keeps at most one storage
// operation outstanding and the listener caps the connections, so the queue never holds more
// items than there are connections. A second bound here could only refuse work that is already
// bounded, and a refusal would strand an upload's writer that still has to be discarded on a
// pool thread.
//
// Every job accepted runs exactly once. Stop (and the destructor) refuses new jobs, lets the
// queued ones finish, and joins the threads. Jobs must not throw: a pool thread has no one to
// hand an exception to, so one that escapes ends the process.
//
// Thread-safe, except that Stop and the destructor must not be called from a pool thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::server {

class StoragePool {
 public:
  using Job = std::move_only_function<void()>;

  static constexpr std::size_t kDefaultThreads = 4;

  // Starts `threads` threads (at least one). Throws std::system_error, as std::thread does,
  // when they cannot be started; none is left running then.
  explicit StoragePool(std::size_t threads = kDefaultThreads);
  ~StoragePool();
  StoragePool(const StoragePool&) = delete;
  StoragePool& operator=(const StoragePool&) = delete;

  // Queues `job`; false (and the job is dropped unrun) once the pool is stopping.
  [[nodiscard]] bool Post(Job job);

  // Queues `job` only when the pool keeps up: a thread is free to start it at once (every job
  // already queued has a waiting thread of its own besides), or nothing took `stalledAfter` or
  // longer: no thread has been on its job that long, the job queued first has not waited that
  // long, and the job finished last did not take that long. Otherwise (or once stopping) false,
  // and `job` is left to the caller untouched.
  [[nodiscard]] bool PostUnlessStalled(Job& job, std::chrono::nanoseconds stalledAfter);

  // Queues done(work()), or done() for a work that returns nothing.
  template <typename Work, typename Done>
  [[nodiscard]] bool Run(Work work, Done done) {
    return Post([work = std::move(work), done = std::move(done)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
        done();
      } else {
        done(work());
      }
    });
  }

  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  void Serve(std::size_t index);
  bool Stalled(std::chrono::nanoseconds after) const;  // under mutex_

  std::mutex mutex_;
  std::condition_variable ready_;
  struct Queued {
    Job job;
    Clock::time_point since;
  };
  std::deque<Queued> queue_;
  std::size_t idle_ = 0;  // threads waiting for a job
  // When each thread took the job it is on; the clock's epoch while it waits for one.
  std::vector<Clock::time_point> busySince_;
  Clock::duration lastJob_{};  // how long the job finished last took
  bool stopping_ = false;
  std::mutex joining_;  // two Stops must not join one thread
  std::vector<std::thread> threads_;
};

}  // namespace korvel::server
