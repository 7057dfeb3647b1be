/*
 * Checks expiry against real temporary directories: files are given chosen modification times, a
 * pass runs, and both the names left on disk and the logged lines are compared. Most tests sweep
 * through the fixture with the fixed kNow, which makes ages exact to the nanosecond. The tests of
 * the background thread date their files from the real clock instead, because that thread reads
 * the system clock itself. The two setting parsers are tested with tables of texts and expected
 * durations.
 */
#include "server/ops/expiry.hpp"

#include "server/store/directory/directory_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/file_time.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

using korvel::testing::Eventually;
using korvel::testing::ListDir;
using korvel::testing::LogCapture;
using korvel::testing::SetModified;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using Names = std::vector<std::string>;

// A fixed "now" for the pass, so that modification times can sit exactly on the boundary.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// A drop ID whose first digit is `first`, so that tests can tell drops apart at a glance.
std::string Id(char first) { return std::string(1, first) + "1234567-89ab-4cde-8f01-23456789abcd"; }

// Id('1') gives "11234567-89ab-4cde-8f01-23456789abcd", lower-case hex in groups of 8, 4, 4, 4 and
// 12, the shape a sweep considers.
const std::string kExpired = Id('1');
const std::string kBoundary = Id('2');
const std::string kFresh = Id('3');
const std::string kFuture = Id('4');

class ExpiryTest : public ::testing::Test {
 protected:
  // Creates a file, or a directory when `name` ends in "/", modified at `mtime`.
  void Make(const std::string& name, std::chrono::system_clock::time_point mtime) {
    const std::filesystem::path path = storage_ / name;
    if (name.ends_with('/')) {
      std::filesystem::create_directory(path);
    } else {
      WriteFile(path, "sealed");
    }
    // Dated last, because creating or writing the file sets its time to the present.
    SetModified(path, mtime);
  }

  void Sweep(nanoseconds ttl) { cleanupExpiredFiles(storage_.path().string(), ttl, log_, kNow); }

  // The logged messages, prefixes cut off.
  Names Messages() const { return logFile_.Lines(); }

  TempDir storage_;
  LogCapture logFile_;
  // Declared after logFile_, whose descriptor it writes to, so it is also destroyed first. The
  // constant clock gives each line the same time prefix.
  Logger log_{logFile_.fd(), [] { return std::time_t{0}; }};
};

TEST_F(ExpiryTest, RemovesOnlyWhatIsStrictlyOlderThanTheRetention) {
  // One nanosecond beyond 24 hours is the smallest age that expires; exactly 24 hours, on the next
  // line, is kept.
  Make(kExpired, kNow - hours(24) - nanoseconds(1));
  Make(kBoundary, kNow - hours(24));
  Make(kFresh, kNow - minutes(1));
  // Lies ahead of the pass's now, so its age is negative and below any positive retention.
  Make(kFuture, kNow + hours(1));

  Sweep(hours(24));

  EXPECT_EQ(ListDir(storage_.path()), (Names{kBoundary, kFresh, kFuture}));
  EXPECT_EQ(Messages(), Names{"Expired and removed: " + kExpired});
}

TEST_F(ExpiryTest, RemovesEachExpiredEntryOnceAndReportsFailedRemovals) {
  const std::string c3 = Id('c'), a1 = Id('a'), full = Id('e'), empty = Id('d'), b2 = Id('b');
  Make(c3, kNow - hours(2));
  Make(a1, kNow - hours(2));
  // A directory may bear a drop ID too. This one will hold a file, so its removal fails and must
  // be logged, while the empty one below can be removed.
  Make(full + "/", kNow - hours(2));
  WriteFile(storage_ / full / "inner", "kept");
  // Adding "inner" moved the directory's own time to the present, which is later than kNow, so
  // without this it would not count as expired.
  SetModified(storage_ / full, kNow - hours(2));
  Make(empty + "/", kNow - hours(2));
  Make(b2, kNow - hours(2));

  Sweep(nanoseconds::zero());

  EXPECT_EQ(ListDir(storage_.path()), Names{full});
  EXPECT_EQ(ListDir(storage_ / full), Names{"inner"});
  // In the order the directory gives, which the walk keeps to hold no list of names.
  Names messages = Messages();
  // Sorted to make the comparison independent of directory order: "Could" comes before "Expired",
  // and the removals then follow by ID from a to d.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (Names{"Could not remove expired item " + full + ": Directory not empty",
                             "Expired and removed: " + a1, "Expired and removed: " + b2,
                             "Expired and removed: " + c3, "Expired and removed: " + empty}));
}

TEST_F(ExpiryTest, NegativeRetentionReachesIntoTheFuture) {
  Make(kFresh, kNow + minutes(30));
  Make(kFuture, kNow + hours(2));

  // A retention of minus one hour moves the limit to kNow plus one hour: the file 30 minutes ahead
  // falls before it and goes, the one two hours ahead stays.
  Sweep(-hours(1));

  EXPECT_EQ(ListDir(storage_.path()), Names{kFuture});
  EXPECT_EQ(Messages(), Names{"Expired and removed: " + kFresh});
}

// A storage path set by mistake to a directory of other files must cost none of them.
TEST_F(ExpiryTest, OnlyDropIdNamesAreEverConsidered) {
  const std::vector<std::string> others = {
      "notes.txt",
      ".hidden",
      "subdir/",
      kExpired.substr(1),                         // one character short
      kExpired + "x",                             // one too many
      "0123456789AB-4cde-8f01-23456789abcd",      // wrong shape and upper case
      "01234567-89AB-4CDE-8F01-23456789ABCD",     // upper case
      "01234567_89ab_4cde_8f01_23456789abcd",     // other separators
      "01234567-89ab-4cde-8f01-23456789abc\xc3",  // a byte beyond ASCII
  };
  // All are two days old under a zero retention, so nothing but their names can spare them.
  for (const std::string& name : others) Make(name, kNow - hours(48));
  Make(kExpired, kNow - hours(48));

  Sweep(nanoseconds::zero());

  Names remaining;
  for (const std::string& name : others) {
    // The trailing slash only tells Make to create a directory; the listing gives the bare name.
    remaining.push_back(name.ends_with('/') ? name.substr(0, name.size() - 1) : name);
  }
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(ListDir(storage_.path()), remaining);
  // A single line also shows that the skipped names are passed over without a word in the log.
  EXPECT_EQ(Messages(), Names{"Expired and removed: " + kExpired});
}

TEST_F(ExpiryTest, DirectoryThatCannotBeListedIsSilent) {
  // This overload measures against the real time, which makes no difference here as there are no
  // entries to date.
  cleanupExpiredFiles((storage_ / "missing").string(), nanoseconds::zero(), log_);
  cleanupExpiredFiles("", nanoseconds::zero(), log_);
  // The path exists this time, but as a regular file, so opening it as a directory fails in
  // another way than a missing one.
  WriteFile(storage_ / "plain", "not a directory");
  cleanupExpiredFiles((storage_ / "plain").string(), nanoseconds::zero(), log_);

  EXPECT_EQ(Messages(), Names{});
}

TEST_F(ExpiryTest, RetentionFallsBackTo24HoursWhenInvalidAndWarnsWhenNotPositive) {
  enum class Logged { kNothing, kInvalid, kNotPositive };
  struct Case {
    const char* retention;
    nanoseconds want;
    Logged logged;
  };
  // Zero is valid without a unit, but "24" is not, and days are no known unit. "2562048h" is too
  // long for 64-bit nanoseconds, which end a little below that many hours.
  const Case cases[] = {
      {"24h", hours(24), Logged::kNothing},
      {"1ns", nanoseconds(1), Logged::kNothing},
      {"1h30m", minutes(90), Logged::kNothing},
      {"0", nanoseconds::zero(), Logged::kNotPositive},
      {"-0s", nanoseconds::zero(), Logged::kNotPositive},
      {"-1h", -hours(1), Logged::kNotPositive},
      {"", hours(24), Logged::kInvalid},
      {"24", hours(24), Logged::kInvalid},
      {"1d", hours(24), Logged::kInvalid},
      {"2562048h", hours(24), Logged::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retention);
    // The log grows across the cases, so each one looks only at the lines added since this count.
    // At "-0s" one line is already there, from "0", and the comparison starts at index 1.
    const std::size_t before = Messages().size();
    EXPECT_EQ(RetentionOf(c.retention, log_), c.want);
    const Names all = Messages();
    const Names logged(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    switch (c.logged) {
      case Logged::kNothing:
        EXPECT_EQ(logged, Names{});
        break;
      case Logged::kInvalid:
        EXPECT_EQ(logged, Names{std::string("Invalid retention \"") + c.retention +
                                "\", using default 24h"});
        break;
      case Logged::kNotPositive:
        EXPECT_EQ(logged, Names{std::string("Warning: retention \"") + c.retention +
                                "\" is not positive; every drop is removed at the next sweep"});
        break;
    }
  }
}

TEST(SweepIntervalTest, OneHourUnlessAValidPositiveDurationIsGiven) {
  // "0" and "-5s" are valid durations but not positive, while "10" lacks a unit; all three give
  // the same hour as an unset variable.
  const std::pair<const char*, nanoseconds> cases[] = {
      {nullptr, hours(1)},
      {"", hours(1)},
      {"0", hours(1)},
      {"-5s", hours(1)},
      {"50ms", std::chrono::milliseconds(50)},
      {"10", hours(1)},
      {"2h", hours(2)},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text == nullptr ? "unset" : text);
    EXPECT_EQ(SweepIntervalOf(text), want);
  }
}

TEST_F(ExpiryTest, SweepThreadRemovesExpiredDropsAgainstTheClock) {
  Make(kExpired, std::chrono::system_clock::now() - hours(2));
  Make(kFresh, std::chrono::system_clock::now());
  std::string storagePath = storage_.path().string();

  // Declared before the sweep, which keeps a reference to it, so that the thread is joined before
  // the store is destroyed.
  const auto store = DirectoryStore::Open(storagePath).value();
  ExpirySweep sweep(*store, {.retention = hours(1), .interval = std::chrono::milliseconds(20)},
                    log_);
  // The running sweep must not depend on the caller's string once the store is open.
  storagePath = "changed after the start";

  // The sweep removes an entry first and logs it after: wait for both.
  Eventually([&] {
    return ListDir(storage_.path()) == Names{kFresh} &&
           Messages() == Names{"Expired and removed: " + kExpired};
  });
  // Stated again as expectations, so that a mismatch prints the actual names and lines.
  EXPECT_EQ(ListDir(storage_.path()), Names{kFresh});
  EXPECT_EQ(Messages(), Names{"Expired and removed: " + kExpired});
}

// Stopping must not wait out the interval: the thread is woken, not left to sleep.
TEST_F(ExpiryTest, StoppingWakesASweepWaitingOutAnyInterval) {
  Make(kExpired, std::chrono::system_clock::now() - hours(2));
  // The longest interval would overflow if simply added to the current time, so it covers the
  // branch where the deadline becomes the clock's end.
  for (const nanoseconds interval : {nanoseconds(hours(1)), nanoseconds::max()}) {
    const auto store = DirectoryStore::Open(storage_.path().string()).value();
    // Destroyed at the end of each round, which stops and joins the thread long before its first
    // pass is due.
    ExpirySweep sweep(*store, {.retention = hours(1), .interval = interval}, log_);
  }
  // The drop is past its retention, so its survival and the empty log show that being woken to
  // stop does not set off a last pass.
  EXPECT_EQ(ListDir(storage_.path()), Names{kExpired});
  EXPECT_EQ(Messages(), Names{});
}

}  // namespace
}  // namespace korvel::server
