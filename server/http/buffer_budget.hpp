// A bound on the buffer memory of all connections together. A connection takes room before it
// fills a buffer and gives it back when it lets the buffer go; when there is none, it waits in
// line, and is called back with its room reserved as soon as others give enough back. So under
// a flood of transfers connections wait for memory, never the server for memory.
//
// Thread-safe. A callback runs on the thread that gave the room back, with no lock held: it
// should only post the connection's next step.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace korvel::server {

class BufferBudget {
 public:
  // `capacity` bytes in all; a request larger than the capacity is granted once nothing else
  // is held, so that no single request waits for ever.
  explicit BufferBudget(std::size_t capacity) : capacity_(capacity) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // True when `bytes` are reserved now. Otherwise false, and `granted` is called once they
  // have been reserved for the caller (after everyone who asked earlier).
  bool Take(std::size_t bytes, std::function<void()> granted);

  // Gives `bytes` taken earlier back.
  void Give(std::size_t bytes);

  std::size_t Held() const;

  // Lets go of every caller still waiting: their callbacks are destroyed uncalled, outside the
  // lock, so that what a callback owns may give room back as it goes. For an owner going away,
  // while what the callbacks hold can still be destroyed safely.
  void DropWaiters();

 private:
  struct Waiter {
    std::size_t bytes;
    std::function<void()> granted;
  };

  bool FitsLocked(std::size_t bytes) const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::deque<Waiter> waiting_;
};

}  // namespace korvel::server
