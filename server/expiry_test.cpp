/*
 * Runs sweep passes over real temporary directories and compares the entries left on disk, and the
 * messages logged, with what each case expects. Most passes take a fixed kNow, and each entry's
 * modification time is set relative to it, so an age is exact to the nanosecond whenever the tests
 * run. The log is a file in a second directory, read back after the pass with its line prefixes
 * cut off. The last test uses the real clock and a background thread instead, so it polls until
 * the expected state appears or a time limit passes.
 */
#include "server/expiry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

using korvel::testing::ListDir;
using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using Names = std::vector<std::string>;

// A fixed "now" for the pass, so that modification times can sit exactly on the boundary.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// Keeps the log outside the swept directory, where it would otherwise turn up in the listings the
// tests compare.
class ExpiryTest : public ::testing::Test {
 protected:
  ExpiryTest()
      : logFd_(::open((logDir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)),
        log_(logFd_, [] { return std::time_t{0}; }) {}
  ~ExpiryTest() override { ::close(logFd_); }

  // Creates a file, or a directory when `name` ends in "/", modified at `mtime`.
  void Make(const std::string& name, std::chrono::system_clock::time_point mtime) {
    const std::filesystem::path path = storage_ / name;
    if (name.ends_with('/')) {
      std::filesystem::create_directory(path);
    } else {
      WriteFile(path, "sealed");
    }
    // Comes last because creating or writing an entry sets its modification time to the real
    // clock.
    SetMtime(path, mtime);
  }

  static void SetMtime(const std::filesystem::path& path,
                       std::chrono::system_clock::time_point mtime) {
    // Splits the time into whole seconds and a remainder: 24 hours and 1 ns before kNow becomes
    // 1699913599 s and 999999999 ns. The time must not lie before the epoch, or the remainder
    // would be negative.
    const auto ns = std::chrono::duration_cast<nanoseconds>(mtime.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    // A fatal assertion returns from this helper only; the calling test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  void Sweep(nanoseconds ttl) { cleanupExpiredFiles(storage_.path().string(), ttl, log_, kNow); }

  // The logged messages, prefixes cut off.
  Names Messages() const {
    Names messages;
    const std::string raw = ReadFile(logDir_ / "log");
    for (std::size_t start = 0; start < raw.size();) {
      const std::size_t end = raw.find('\n', start);
      // Relies on a 20-character prefix and a newline at the end of each line. For a first line
      // ending in "Expired and removed: a1", the newline is at 43, so 23 characters are taken from
      // position 20.
      messages.push_back(raw.substr(start + 20, end - start - 20));
      start = end + 1;
    }
    return messages;
  }

  // The order matters: logDir_ must exist before logFd_ opens a file in it, and log_ is built from
  // logFd_.
  TempDir storage_;
  TempDir logDir_;
  int logFd_;
  Logger log_;
};

// The four ages are 24h plus 1 ns, exactly 24h, one minute and minus one hour. Only the first
// exceeds the limit, since an age equal to the retention is kept.
TEST_F(ExpiryTest, RemovesOnlyWhatIsStrictlyOlderThanTheRetention) {
  Make("expired", kNow - hours(24) - nanoseconds(1));
  Make("boundary", kNow - hours(24));
  Make("fresh", kNow - minutes(1));
  Make("future", kNow + hours(1));

  Sweep(hours(24));

  EXPECT_EQ(ListDir(storage_.path()), (Names{"boundary", "fresh", "future"}));
  EXPECT_EQ(Messages(), Names{"Expired and removed: expired"});
}

TEST_F(ExpiryTest, RemovesInNameOrderAndReportsFailedRemovals) {
  // Created out of name order, so that creation order cannot pass for sorted order in the
  // messages.
  Make("c3", kNow - hours(2));
  Make("a1", kNow - hours(2));
  Make("full/", kNow - hours(2));
  WriteFile(storage_ / "full" / "inner", "kept");
  // Writing "inner" moved the directory's modification time to the real clock, later than kNow; it
  // is set back so that "full" counts as two hours old.
  SetMtime(storage_ / "full", kNow - hours(2));
  Make("empty/", kNow - hours(2));
  Make("b2", kNow - hours(2));

  Sweep(nanoseconds::zero());

  EXPECT_EQ(ListDir(storage_.path()), Names{"full"});
  EXPECT_EQ(ListDir(storage_ / "full"), Names{"inner"});
  // For "full" both removal attempts fail, and the message comes from the directory removal, whose
  // error is something other than ENOTDIR.
  EXPECT_EQ(Messages(), (Names{"Expired and removed: a1", "Expired and removed: b2",
                               "Expired and removed: c3", "Expired and removed: empty",
                               "Could not remove expired item full: Directory not empty"}));
}

// The ages are minus 30 minutes and minus two hours. Against a limit of minus one hour the first
// is greater, hence expired, and the second is not.
TEST_F(ExpiryTest, NegativeRetentionReachesIntoTheFuture) {
  Make("soon", kNow + minutes(30));
  Make("later", kNow + hours(2));

  Sweep(-hours(1));

  EXPECT_EQ(ListDir(storage_.path()), Names{"later"});
  EXPECT_EQ(Messages(), Names{"Expired and removed: soon"});
}

// A missing path, an empty path and a plain file each make opendir fail, and the pass returns
// before it can log.
TEST_F(ExpiryTest, DirectoryThatCannotBeListedIsSilent) {
  cleanupExpiredFiles((storage_ / "missing").string(), nanoseconds::zero(), log_);
  cleanupExpiredFiles("", nanoseconds::zero(), log_);
  WriteFile(storage_ / "plain", "not a directory");
  cleanupExpiredFiles((storage_ / "plain").string(), nanoseconds::zero(), log_);

  EXPECT_EQ(Messages(), Names{});
}

TEST_F(ExpiryTest, RetentionFallsBackTo24HoursWhenInvalid) {
  struct Case {
    const char* retention;
    nanoseconds want;
    bool logged;
  };
  // "24" has no unit. 2562048h is the first whole number of hours beyond signed 64-bit
  // nanoseconds, which end near 2562047.79 hours.
  const Case cases[] = {
      {"24h", hours(24), false}, {"0", nanoseconds::zero(), false},
      {"-1h", -hours(1), false}, {"1h30m", minutes(90), false},
      {"", hours(24), true},     {"24", hours(24), true},
      {"1d", hours(24), true},   {"2562048h", hours(24), true},
  };
  Names wantMessages;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retention);
    Config config;
    config.Retention = c.retention;
    EXPECT_EQ(RetentionOf(config, log_), c.want);
    if (c.logged) {
      wantMessages.push_back(std::string("Invalid retention \"") + c.retention +
                             "\", using default 24h");
    }
  }
  EXPECT_EQ(Messages(), wantMessages);
}

TEST_F(ExpiryTest, SweepThreadRemovesExpiredDropsAgainstTheClock) {
  Make("stale", std::chrono::system_clock::now() - hours(2));
  Make("fresh", std::chrono::system_clock::now());
  Config config;
  config.StoragePath = storage_.path().string();

  // The thread runs for the rest of the process, so its logger (and its copy of the log file's
  // descriptor) must too; once this test's directory is gone its passes find nothing to list
  // and stay silent.
  const Logger* const threadLog = new Logger(::dup(logFd_), [] { return std::time_t{0}; });
  StartExpirySweep(config, hours(1), *threadLog, std::chrono::milliseconds(20));
  // Changed while the thread is running: a thread that read the caller's config later would sweep
  // the wrong path.
  config.StoragePath = "changed after the start";

  // The sweep removes an entry first and logs it after: wait for both.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends early on success; on a timeout the expectations below report the state reached.
  while ((ListDir(storage_.path()) != Names{"fresh"} ||
          Messages() != Names{"Expired and removed: stale"}) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ListDir(storage_.path()), Names{"fresh"});
  EXPECT_EQ(Messages(), Names{"Expired and removed: stale"});
}

}  // namespace
}  // namespace korvel::server
