// How a process's threads come and go, for bench/run.sh: polls /proc/PID/task every INTERVAL_MS
// milliseconds for SECONDS seconds (or until the process ends).
//
//   korvel_thread_watch PID SECONDS INTERVAL_MS
//
// Prints "created min max polls": the thread IDs first seen after the first poll (a thread that
// starts and ends between two polls is missed, so this is a lower bound), and the fewest and the
// most threads one poll saw. Exit status 0, or 1 with a message on standard error.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "bench/tool_support.hpp"

namespace {

using korvel::bench::Die;
using korvel::bench::Number;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Adds the process's thread IDs to `seen` and says how many there are now; nothing once the
// process is gone.
std::optional<std::size_t> Poll(const std::string& tasks, std::unordered_set<long>& seen,
                                std::size_t& created, bool counting) {
  const std::unique_ptr<DIR, CloseDir> dir(::opendir(tasks.c_str()));
  if (dir == nullptr) return std::nullopt;
  std::size_t now = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    ++now;
    if (seen.insert(std::strtol(entry->d_name, nullptr, 10)).second && counting) ++created;
  }
  return now;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Die("usage: korvel_thread_watch PID SECONDS INTERVAL_MS");
  const std::string tasks = "/proc/" + std::to_string(Number(argv[1], "pid")) + "/task";
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(Number(argv[2], "seconds"));
  const auto every = std::chrono::milliseconds(Number(argv[3], "interval"));

  std::unordered_set<long> seen;
  std::size_t created = 0;
  std::size_t fewest = 0;
  std::size_t most = 0;
  std::uint64_t polls = 0;
  for (auto next = std::chrono::steady_clock::now(); next < end; next += every) {
    const auto now = Poll(tasks, seen, created, polls > 0);
    if (!now) break;
    fewest = polls == 0 ? *now : std::min(fewest, *now);
    most = std::max(most, *now);
    ++polls;
    std::this_thread::sleep_until(next + every);
  }
  if (polls == 0) Die("no such process: " + tasks);
  std::printf("%zu %zu %zu %llu\n", created, fewest, most, static_cast<unsigned long long>(polls));
  return 0;
}
