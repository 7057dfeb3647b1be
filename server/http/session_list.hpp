// The listener's open connections, so that a drain can reach those waiting idle for a request.
// Entries are weak: a connection that ends removes itself. Thread-safe.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace korvel::server {

// What a drain needs of a connection, whatever stream it runs over.
class Drainable {
 public:
  virtual ~Drainable() = default;
  // Tells the connection, on its own strand, that the listener is draining. Callable from any
  // thread.
  virtual void PostDraining() = 0;
};

class SessionList {
 public:
  using Entry = std::list<std::weak_ptr<Drainable>>::iterator;

  Entry Add(std::weak_ptr<Drainable> session) {
    const std::lock_guard lock(mutex_);
    return sessions_.insert(sessions_.end(), std::move(session));
  }

  void Remove(Entry entry) {
    const std::lock_guard lock(mutex_);
    sessions_.erase(entry);
  }

  std::vector<std::shared_ptr<Drainable>> Live() {
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Drainable>> live;
    for (const auto& session : sessions_) {
      if (auto alive = session.lock()) live.push_back(std::move(alive));
    }
    return live;
  }

 private:
  std::mutex mutex_;
  std::list<std::weak_ptr<Drainable>> sessions_;
};

// Registers a connection in the list for its lifetime: listed by Add once the connection is
// owned by a shared pointer, removed when it is destroyed.
class SessionListing {
 public:
  explicit SessionListing(SessionList& list) : list_(list) {}
  ~SessionListing() {
    if (listed_) list_.Remove(entry_);
  }
  SessionListing(const SessionListing&) = delete;
  SessionListing& operator=(const SessionListing&) = delete;

  void Add(std::weak_ptr<Drainable> session) {
    entry_ = list_.Add(std::move(session));
    listed_ = true;
  }

 private:
  SessionList& list_;
  SessionList::Entry entry_;
  bool listed_ = false;
};

}  // namespace korvel::server
