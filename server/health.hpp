// GET (or HEAD) /healthz: whether the store can be written and read right now. Each check puts
// a tiny drop of its own in under a fresh ID, publishes it, takes it back and reads it, through
// the same store interface as uploads and downloads (and without their log lines). The answer
// is 200 "ok", or 503 naming the step that failed and the kind of failure: never an ID, a path
// or an address. A change from passing to failing (with the store's full message) and back is
// logged once each, so a monitor polling a broken store does not flood the log.
//
// Check blocks on the store: run it on a storage pool thread. Thread-safe.
#pragma once

#include <atomic>

#include "server/http_types.hpp"
#include "server/log.hpp"
#include "server/storage.hpp"

namespace korvel::server {

// True for a request whose path is "/healthz" (any method, any query).
bool IsHealthRequest(const Request& request);

class HealthCheck {
 public:
  // `store` and `log` must outlive the object.
  HealthCheck(DropStore& store, const Logger& log) : store_(store), log_(log) {}

  // The answer to a health request: 405 for methods other than GET and HEAD.
  Response Answer(const Request& request);

 private:
  DropStore& store_;
  const Logger& log_;
  std::atomic<bool> failing_{false};
};

}  // namespace korvel::server
