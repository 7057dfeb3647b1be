// GET (or HEAD) /healthz: whether the store can be written and read right now. A check puts a
// tiny drop of its own in under a probe ID (see ProbeDropId), publishes it, takes it back and
// reads it, through the same store interface as uploads and downloads (and without their log
// lines). The answer is 200 "ok", or 503 naming the step that failed and the kind of failure:
// never an ID, a path or an address. A change from passing to failing (with the store's full
// message) and back is logged once each, so a monitor polling a broken store does not flood the
// log.
//
// Answers come from a check at most a second old: probes arriving together share one check, so
// a flood of them costs the store one check a second, not one each. A check killed mid-way
// leaves its drop under a probe ID; RemoveLeftovers, run at start, takes them away.
//
// Answer and RemoveLeftovers block on the store: run them in a blocking region.
// Thread-safe, provided the clock is.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/log.hpp"
#include "server/http/http_types.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

// True for a request whose path is "/healthz" (any method, any query).
bool IsHealthRequest(const Request& request);

// A failed check: the step that failed and the store's error.
struct HealthFailure {
  std::string_view step;
  StorageError error;
};

class HealthCheck {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `store` and `log` must outlive the object. An empty clock: steady_clock::now.
  HealthCheck(DropStore& store, const Logger& log, Clock clock = {});

  // The answer to a health request: 405 for methods other than GET and HEAD.
  Response Answer(const Request& request);

  // Takes every drop stored under a probe ID: what checks of an earlier run, killed before they
  // took their drop back, left. It asks for each probe ID in turn, so it works on any store
  // without reading its drops; a store that cannot be reached keeps them for its sweep. Checks
  // of this object wait for it, but one under way elsewhere on the same store (another
  // server's, on a shared database) may lose its drop to it and fail once. How many it removed.
  std::size_t RemoveLeftovers();

 private:
  static constexpr std::chrono::seconds kFreshFor{1};

  // The last check's result if it is fresh enough, else a new check's.
  std::optional<HealthFailure> Check();

  DropStore& store_;
  const Logger& log_;
  const Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> checkedAt_;
  std::optional<HealthFailure> lastFailure_;
};

}  // namespace korvel::server
