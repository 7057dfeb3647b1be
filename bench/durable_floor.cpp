// The floor for durable 1 KiB uploads on a disk, for bench/run.sh: what the device and the file
// system allow when nothing but the unavoidable work is done. THREADS threads each repeatedly
// write 1 KiB to a fresh temporary file in DIR, flush it (fdatasync), rename it into place and
// flush the directory (fsync), as a store must before it answers an upload durably.
//
//   korvel_durable_floor DIR THREADS SECONDS
//
// Prints "operations_per_second p99_ms" over the run. The files stay in DIR for the caller to
// remove. Exit status 0, or 1 with a message on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/tool_support.hpp"

namespace {

using korvel::bench::Check;
using korvel::bench::Die;
using korvel::bench::PositiveNumber;

using Clock = std::chrono::steady_clock;

// One durable write: the file's bytes, then its name, are on the device when it returns.
void DurableWrite(int dir, const std::string& temporary, const std::string& final,
                  std::string_view body) {
  const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  Check(fd >= 0, "open " + temporary);
  Check(::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()),
        "write " + temporary);
  Check(::fdatasync(fd) == 0, "fdatasync " + temporary);
  Check(::close(fd) == 0, "close " + temporary);
  Check(::renameat(dir, temporary.c_str(), dir, final.c_str()) == 0, "rename " + temporary);
  Check(::fsync(dir) == 0, "fsync of the directory");
}

struct Run {
  std::chrono::seconds length;
  Clock::time_point from;
  Clock::time_point end;
};

// The run's start line: it starts the clock once every writer is ready, before any is let go.
struct StartLine {
  Run* run;
  void operator()() noexcept {
    run->from = Clock::now();
    run->end = run->from + run->length;
  }
};

// Operation latencies of one thread, in microseconds.
std::vector<std::int64_t> Writer(int dir, unsigned thread, std::barrier<StartLine>& start,
                                 const Run& run) {
  const std::string body(1024, 'A');
  std::vector<std::int64_t> micros;
  start.arrive_and_wait();
  for (std::uint64_t n = 0; Clock::now() < run.end; ++n) {
    const std::string final = std::to_string(thread) + "-" + std::to_string(n);
    const auto began = Clock::now();
    DurableWrite(dir, ".tmp-" + final, final, body);
    micros.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count());
  }
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Die("usage: korvel_durable_floor DIR THREADS SECONDS");
  const int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(dir >= 0, std::string("open ") + argv[1]);
  const auto threads = static_cast<unsigned>(PositiveNumber(argv[2], "threads"));
  const auto seconds = PositiveNumber(argv[3], "seconds");

  Run run{std::chrono::seconds(seconds), {}, {}};
  std::barrier start(static_cast<std::ptrdiff_t>(threads), StartLine{&run});
  std::vector<std::vector<std::int64_t>> latencies(threads);
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] { latencies[t] = Writer(dir, t, start, run); });
  }
  for (auto& writer : writers) writer.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - run.from).count();

  std::vector<std::int64_t> all;
  for (const auto& some : latencies) all.insert(all.end(), some.begin(), some.end());
  if (all.empty()) Die("no write finished");
  std::sort(all.begin(), all.end());
  const std::int64_t p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  std::printf("%.0f %.3f\n", static_cast<double>(all.size()) / elapsed,
              static_cast<double>(p99) / 1000);
  return 0;
}
