/*
 * Runs expiry passes over a drop store, singly or on a background thread, and reads the settings
 * that time them. Each pass goes through SweepStore, which has LogSwept write a line for each
 * entry the store reports. cleanupExpiredFiles opens a directory store for a single pass, while
 * ExpirySweep repeats passes over a store it borrows. Its thread shares stopping_ with Stop under
 * mutex_, and wake_ cuts the wait between passes short.
 */
#include "server/ops/expiry.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "server/core/duration.hpp"
#include "server/store/directory/directory_store.hpp"

namespace korvel::server {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kDefaultRetention = std::chrono::hours(24);
constexpr nanoseconds kDefaultSweepInterval = std::chrono::hours(1);

// The cause alone from a store's message ("remove <path>: <cause>"), as the log line has always
// given it.
std::string_view CauseOf(const StorageError& error) {
  const std::string_view message = error.message;
  // The last separator counts, because a path may contain ": " too: "remove /a: b/x: Permission
  // denied" gives "Permission denied".
  const auto colon = message.rfind(": ");
  return colon == std::string_view::npos ? message : message.substr(colon + 2);
}

// The moment `interval` after now, or the clock's end when that lies beyond it.
std::chrono::steady_clock::time_point DeadlineAfter(nanoseconds interval) {
  const auto now = std::chrono::steady_clock::now();
  // Compared with the room left rather than added first, since now plus nanoseconds::max() would
  // overflow.
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  return interval >= room
             ? std::chrono::steady_clock::time_point::max()
             : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
}

}  // namespace

void SweepStore(DropStore& store, nanoseconds ttl, const Logger& log,
                std::chrono::system_clock::time_point now) {
  // A store that cannot be looked through is tried again at the next pass.
  (void)store.Sweep(now, ttl, [&log](const SweptEntry& entry) { LogSwept(entry, log); });
}

void LogSwept(const SweptEntry& entry, const Logger& log) {
  if (entry.error) {
    log.Log((entry.unfinished ? "Could not remove unfinished upload "
                              : "Could not remove expired item ") +
            entry.name + ": " + std::string(CauseOf(*entry.error)));
  } else if (entry.unfinished) {
    log.Log("Removed unfinished upload: " + entry.name);
  } else {
    log.Log("Expired and removed: " + entry.name);
  }
}

void cleanupExpiredFiles(const std::string& storagePath, nanoseconds ttl, const Logger& log,
                         std::chrono::system_clock::time_point now) {
  const auto store = DirectoryStore::Open(storagePath);
  if (!store) return;
  SweepStore(**store, ttl, log, now);
}

void cleanupExpiredFiles(const std::string& storagePath, nanoseconds ttl, const Logger& log) {
  cleanupExpiredFiles(storagePath, ttl, log, std::chrono::system_clock::now());
}

nanoseconds RetentionOf(const std::string& retention, const Logger& log) {
  const auto parsed = ParseDuration(retention);
  if (!parsed) {
    log.Log("Invalid retention \"" + retention + "\", using default 24h");
    return kDefaultRetention;
  }
  if (*parsed <= nanoseconds::zero()) {
    log.Log("Warning: retention \"" + retention +
            "\" is not positive; every drop is removed at the next sweep");
  }
  return *parsed;
}

nanoseconds SweepIntervalOf(const char* text) {
  if (text == nullptr) return kDefaultSweepInterval;
  const auto interval = ParseDuration(text);
  // Zero or less must not get through: the deadline would already have passed at each wait, and
  // Run would sweep without pause.
  return interval && *interval > nanoseconds::zero() ? *interval : kDefaultSweepInterval;
}

ExpirySweep::ExpirySweep(DropStore& store, SweepSchedule schedule, const Logger& log)
    : store_(store), schedule_(schedule), log_(log) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    // thread_ stays not joinable here, which Stop checks before joining.
    log_.Log(std::string("Could not start the expiry sweep: ") + error.what());
  }
}

ExpirySweep::~ExpirySweep() { Stop(); }

void ExpirySweep::Stop() {
  {
    // Set under the mutex, or Run could test the flag, miss the notification and then sleep out a
    // whole interval.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExpirySweep::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // True only when stopping; a timeout gives false and leads to a pass. The flag is also tested
    // before waiting, so a stop requested during a pass ends the loop right after it.
    if (wake_.wait_until(lock, DeadlineAfter(schedule_.interval), [this] { return stopping_; })) {
      return;
    }
    // Released for the pass, so that Stop can set the flag while the store is being swept.
    lock.unlock();
    // An exception leaving the thread's function would end the whole process.
    try {
      SweepStore(store_, schedule_.retention, log_, std::chrono::system_clock::now());
    } catch (const std::exception&) {
      // Out of memory in one pass; the next pass tries again.
    }
    lock.lock();
  }
}

}  // namespace korvel::server
