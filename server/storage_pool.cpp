/*
 * Runs posted jobs on a fixed set of threads that share one queue under mutex_. Post and
 * PostIfIdle append a job and wake one thread; Serve takes jobs from the front and runs them
 * outside the lock. Stop bars new jobs, then joins the threads once they have emptied the queue.
 */
#include "server/storage_pool.hpp"

#include <algorithm>
#include <system_error>

namespace korvel::server {

StoragePool::StoragePool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
  } catch (const std::system_error&) {
    Stop();
    throw;
  }
}

StoragePool::~StoragePool() { Stop(); }

bool StoragePool::Post(Job job) {
  {
    const std::scoped_lock lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

bool StoragePool::PostIfIdle(Job& job) {
  {
    const std::scoped_lock lock(mutex_);
    // A woken thread counts in idle_ until it has the lock again, so queued jobs are set against
    // it: with two idle and two queued, a third job is refused and stays with the caller.
    if (stopping_ || idle_ <= queue_.size()) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void StoragePool::Stop() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  const std::scoped_lock lock(joining_);
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void StoragePool::Serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      // The queue drains before the threads leave: every accepted job runs.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace korvel::server
