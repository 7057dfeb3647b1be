// The expiry sweep: drops that nobody fetched within the retention are deleted, and so are
// unfinished uploads that old (a killed process's, say).
//
// Only drop-ID-shaped names and the store's own unfinished uploads are considered; anything else
// in the storage directory is never touched or logged, so a storage path set by mistake to a
// directory of other files costs nothing. A pass never fails: a store that cannot be looked
// through makes it do nothing, and a failed removal is logged. Passes may run beside the request
// handlers; the store settles any race over one drop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "server/core/log.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

// One pass: removes every drop-ID-named entry of `storagePath` whose modification time is more
// than `ttl` before `now`, in the order the directory gives them, logging each removal. Never
// fails; a missing directory makes the pass do nothing.
void cleanupExpiredFiles(const std::string& storagePath, std::chrono::nanoseconds ttl,
                         const Logger& log, std::chrono::system_clock::time_point now);

// One pass over `store`, logging as above.
void SweepStore(DropStore& store, std::chrono::nanoseconds ttl, const Logger& log,
                std::chrono::system_clock::time_point now);

// The log line of one entry a sweep or a start-up clean-up removed (or failed to).
void LogSwept(const SweptEntry& entry, const Logger& log);

// The same, measured against the current time.
void cleanupExpiredFiles(const std::string& storagePath, std::chrono::nanoseconds ttl,
                         const Logger& log);

// The retention to sweep with: `retention` (the setting's duration text) parsed, or 24 hours
// (with a log line) when the text is invalid. A valid retention of zero or less is used as it
// is, with a warning line.
std::chrono::nanoseconds RetentionOf(const std::string& retention, const Logger& log);

// The interval between passes given the text of KORVEL_SWEEP_INTERVAL (null when unset): one
// hour unless the text is a valid positive duration.
std::chrono::nanoseconds SweepIntervalOf(const char* text);

struct SweepSchedule {
  std::chrono::nanoseconds retention{};
  std::chrono::nanoseconds interval{std::chrono::hours(1)};  // must be positive
};

// The background thread that sweeps `store` once per interval, the first pass one interval
// after the start and each later one an interval after the previous pass ended. Stop (or the
// destructor) wakes it and joins it, waiting for a pass under way to end. A thread that cannot be
// started is logged and the object sweeps nothing. `store` and `log` must outlive the object. Stop
// and the destructor are for the owning thread.
class ExpirySweep {
 public:
  ExpirySweep(DropStore& store, SweepSchedule schedule, const Logger& log);
  ~ExpirySweep();
  ExpirySweep(const ExpirySweep&) = delete;
  ExpirySweep& operator=(const ExpirySweep&) = delete;

  void Stop();

 private:
  void Run();

  DropStore& store_;
  const SweepSchedule schedule_;
  const Logger& log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace korvel::server
