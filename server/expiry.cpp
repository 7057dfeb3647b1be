#include "server/expiry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "server/drop_service.hpp"
#include "server/duration.hpp"

namespace korvel::server {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kDefaultRetention = std::chrono::hours(24);
constexpr nanoseconds kDefaultSweepInterval = std::chrono::hours(1);

// Owns an open directory stream.
class Dir {
 public:
  explicit Dir(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// The drop-ID-shaped entry names of `dir`, sorted byte-wise; nothing when the listing fails
// part-way. Other names are not even kept: the directory may hold anything.
std::optional<std::vector<std::string>> ListDropNames(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string_view name = entry->d_name;
    if (IsDropId(name)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// now - then, saturated at the ends of the range like any duration that cannot be held.
nanoseconds Elapsed(std::chrono::system_clock::time_point now, const timespec& then) {
  const std::int64_t nowNs =
      std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t thenNs = 0;
  std::int64_t elapsed = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(then.tv_sec), std::int64_t{1'000'000'000},
                             &thenNs) ||
      __builtin_add_overflow(thenNs, static_cast<std::int64_t>(then.tv_nsec), &thenNs) ||
      __builtin_sub_overflow(nowNs, thenNs, &elapsed)) {
    return then.tv_sec < 0 ? nanoseconds::max() : nanoseconds::min();
  }
  return nanoseconds{elapsed};
}

// Removes a file or an empty directory, as one call does for both elsewhere; returns the
// error number that explains the failure.
int RemoveEntry(int dirFd, const std::string& name) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return 0;
  const int unlinkError = errno;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  // rmdir of a non-directory says ENOTDIR; then unlink's answer is the real one.
  return errno == ENOTDIR ? unlinkError : errno;
}

// The moment `interval` after now, or the clock's end when that lies beyond it.
std::chrono::steady_clock::time_point DeadlineAfter(nanoseconds interval) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  return interval >= room
             ? std::chrono::steady_clock::time_point::max()
             : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
}

}  // namespace

void cleanupExpiredFiles(const std::string& storagePath, nanoseconds ttl, const Logger& log,
                         std::chrono::system_clock::time_point now) {
  const Dir dir(storagePath);
  if (dir.get() == nullptr) return;
  const auto names = ListDropNames(dir.get());
  if (!names) return;
  const int dirFd = ::dirfd(dir.get());

  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (Elapsed(now, info.st_mtim) <= ttl) continue;
    if (const int error = RemoveEntry(dirFd, name); error != 0) {
      log.Log("Could not remove expired item " + name + ": " +
              std::system_category().message(error));
    } else {
      log.Log("Expired and removed: " + name);
    }
  }
}

void cleanupExpiredFiles(const std::string& storagePath, nanoseconds ttl, const Logger& log) {
  cleanupExpiredFiles(storagePath, ttl, log, std::chrono::system_clock::now());
}

nanoseconds RetentionOf(const Config& config, const Logger& log) {
  const auto retention = ParseDuration(config.Retention);
  if (!retention) {
    log.Log("Invalid retention \"" + config.Retention + "\", using default 24h");
    return kDefaultRetention;
  }
  if (*retention <= nanoseconds::zero()) {
    log.Log("Warning: retention \"" + config.Retention +
            "\" is not positive; every drop is removed at the next sweep");
  }
  return *retention;
}

nanoseconds SweepIntervalOf(const char* text) {
  if (text == nullptr) return kDefaultSweepInterval;
  const auto interval = ParseDuration(text);
  return interval && *interval > nanoseconds::zero() ? *interval : kDefaultSweepInterval;
}

ExpirySweep::ExpirySweep(std::string storagePath, SweepSchedule schedule, const Logger& log)
    : storagePath_(std::move(storagePath)), schedule_(schedule), log_(log) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    log_.Log(std::string("Could not start the expiry sweep: ") + error.what());
  }
}

ExpirySweep::~ExpirySweep() { Stop(); }

void ExpirySweep::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExpirySweep::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_until(lock, DeadlineAfter(schedule_.interval), [this] { return stopping_; })) {
      return;
    }
    lock.unlock();
    try {
      cleanupExpiredFiles(storagePath_, schedule_.retention, log_);
    } catch (const std::exception&) {
      // Out of memory in one pass; the next pass tries again.
    }
    lock.lock();
  }
}

}  // namespace korvel::server
