/*
 * Runs queued jobs in order on a fixed set of threads, each looping in Serve. One mutex guards the
 * queue, the idle count and the timings, which Serve updates between jobs and Stalled reads to
 * judge whether the pool keeps up.
 */
#include "server/http/storage_pool.hpp"

#include <algorithm>
#include <system_error>

namespace korvel::server {

StoragePool::StoragePool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  // Sized before any thread starts, since Serve indexes it at once.
  busySince_.resize(threads);
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Serve(i); });
  } catch (const std::system_error&) {
    // The destructor does not run after a throw here, and destroying a joinable thread would end
    // the process.
    Stop();
    throw;
  }
}

StoragePool::~StoragePool() { Stop(); }

bool StoragePool::Post(Job job) {
  {
    const std::scoped_lock lock(mutex_);
    if (stopping_) return false;
    queue_.push_back({std::move(job), Clock::now()});
  }
  ready_.notify_one();
  return true;
}

bool StoragePool::PostUnlessStalled(Job& job, std::chrono::nanoseconds stalledAfter) {
  {
    const std::scoped_lock lock(mutex_);
    // With 2 idle and 1 queued a thread is left over and timings are ignored; with 1 and 1 they
    // decide.
    if (stopping_ || (idle_ <= queue_.size() && Stalled(stalledAfter))) return false;
    queue_.push_back({std::move(job), Clock::now()});
  }
  ready_.notify_one();
  return true;
}

bool StoragePool::Stalled(std::chrono::nanoseconds after) const {
  const Clock::time_point now = Clock::now();
  return lastJob_ >= after || (!queue_.empty() && now - queue_.front().since >= after) ||
         std::ranges::any_of(busySince_, [&](Clock::time_point since) {
           return since != Clock::time_point{} && now - since >= after;
         });
}

void StoragePool::Stop() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Not mutex_, which the threads need to finish the queue.
  const std::scoped_lock lock(joining_);
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void StoragePool::Serve(std::size_t index) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // Skipped on a thread's first pass, when it has finished nothing.
      if (busySince_[index] != Clock::time_point{}) lastJob_ = Clock::now() - busySince_[index];
      busySince_[index] = {};
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      // The queue drains before the threads leave: every accepted job runs.
      if (queue_.empty()) return;
      job = std::move(queue_.front().job);
      queue_.pop_front();
      busySince_[index] = Clock::now();
    }
    job();
  }
}

}  // namespace korvel::server
