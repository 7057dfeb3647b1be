/*
 * Keeps one count of reserved bytes and one first-come line, both under a single mutex. Take
 * either reserves at once or joins the line; Give lowers the count and moves waiters from the
 * front into it while they fit.
 */
#include "server/http/buffer_budget.hpp"

#include <utility>
#include <vector>

namespace korvel::server {

bool BufferBudget::FitsLocked(std::size_t bytes) const {
  return held_ == 0 || held_ + bytes <= capacity_;
}

bool BufferBudget::Take(std::size_t bytes, std::function<void()> granted) {
  const std::lock_guard lock(mutex_);
  // Those already in line go first, or a stream of small requests could starve a large one.
  if (waiting_.empty() && FitsLocked(bytes)) {
    held_ += bytes;
    return true;
  }
  waiting_.push_back({bytes, std::move(granted)});
  return false;
}

void BufferBudget::Give(std::size_t bytes) {
  std::vector<std::function<void()>> granted;
  {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
    while (!waiting_.empty() && FitsLocked(waiting_.front().bytes)) {
      // The room is reserved before the lock is released, so a concurrent Take cannot claim it
      // before the callback runs.
      held_ += waiting_.front().bytes;
      granted.push_back(std::move(waiting_.front().granted));
      waiting_.pop_front();
    }
  }
  for (auto& call : granted) call();
}

void BufferBudget::DropWaiters() {
  std::deque<Waiter> dropped;
  {
    const std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
  }
}

std::size_t BufferBudget::Held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace korvel::server
