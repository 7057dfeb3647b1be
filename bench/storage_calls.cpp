// What the system calls of 1 KiB drops cost by themselves, for bench/run.sh: the share of a
// request that no event loop can take away. THREADS threads each repeat, in DIR:
//
//   upload    open a fresh temporary name, write 1 KiB, fstat, close, rename it into place (the
//             directory store's publish without flushes)
//   in-place  open the drop's own name, write 1 KiB, close: no atomic publish, so a reader can
//             meet half a drop; what the rename and the fstat cost is the difference to upload
//   download  open a drop stored by the upload runs, fstat, read its claim attribute, unlink
//             it, read its 1 KiB, close (the directory store's claim and read)
//   uring     the upload's calls but fstat, chained in one io_uring submission per drop (open
//             into a registered slot, write, close, rename); built only where liburing is
//
//   korvel_storage_calls DIR THREADS SECONDS upload|in-place|download|uring
//
// Prints "operations_per_second cpu_microseconds_per_operation", the CPU time being the whole
// process's, kernel worker threads of io_uring included. download takes the drops the upload
// runs left in DIR and ends early when they run out. Exit status 0, or 1 with a message on
// standard error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef KORVEL_BENCH_URING
#include <liburing.h>
#endif

#include "bench/tool_support.hpp"

namespace {

using korvel::bench::Check;
using korvel::bench::Die;
using korvel::bench::PositiveNumber;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodySize = 1024;

// Names are unique per thread and operation, like the server's drop IDs, and start with a
// letter so that the download runs can tell them from temporary names.
std::string DropName(unsigned thread, std::uint64_t n) {
  return "d" + std::to_string(thread) + "-" + std::to_string(n) + "-" + std::to_string(::getpid());
}

void Upload(int dir, const std::string& name, const char* body) {
  const std::string temporary = ".up-" + name;
  const int fd =
      ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  Check(fd >= 0, "open " + temporary);
  Check(::write(fd, body, kBodySize) == static_cast<ssize_t>(kBodySize), "write " + temporary);
  struct stat info {};
  Check(::fstat(fd, &info) == 0, "fstat " + temporary);
  Check(::close(fd) == 0, "close " + temporary);
  Check(::renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0,
        "rename " + temporary);
}

void WriteInPlace(int dir, const std::string& name, const char* body) {
  const int fd =
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  Check(fd >= 0, "open " + name);
  Check(::write(fd, body, kBodySize) == static_cast<ssize_t>(kBodySize), "write " + name);
  Check(::close(fd) == 0, "close " + name);
}

void Download(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  Check(fd >= 0, "open " + name);
  struct stat info {};
  Check(::fstat(fd, &info) == 0, "fstat " + name);
  std::array<char, 64> claim{};
  Check(::fgetxattr(fd, "user.korvel.claim", claim.data(), claim.size()) >= 0 || errno == ENODATA ||
            errno == ENOTSUP,
        "getxattr " + name);
  Check(::unlinkat(dir, name.c_str(), 0) == 0, "unlink " + name);
  std::array<char, kBodySize> body{};
  Check(::read(fd, body.data(), body.size()) >= 0, "read " + name);
  Check(::close(fd) == 0, "close " + name);
}

#ifdef KORVEL_BENCH_URING
class Ring {
 public:
  Ring() {
    Check(io_uring_queue_init(8, &ring_, 0) == 0, "io_uring_queue_init");
    const int slots[1] = {-1};
    Check(io_uring_register_files(&ring_, slots, 1) == 0, "io_uring_register_files");
  }
  ~Ring() { io_uring_queue_exit(&ring_); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // One drop, one submission: each call waits for the one before it.
  void Upload(int dir, const std::string& name, const char* body) {
    const std::string temporary = ".up-" + name;
    io_uring_sqe* open = io_uring_get_sqe(&ring_);
    io_uring_prep_openat_direct(open, dir, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, 0);
    open->flags |= IOSQE_IO_LINK;
    io_uring_sqe* write = io_uring_get_sqe(&ring_);
    io_uring_prep_write(write, 0, body, kBodySize, 0);
    write->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
    io_uring_sqe* close = io_uring_get_sqe(&ring_);
    io_uring_prep_close_direct(close, 0);
    close->flags |= IOSQE_IO_LINK;
    io_uring_sqe* rename = io_uring_get_sqe(&ring_);
    io_uring_prep_renameat(rename, dir, temporary.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    const int submitted = io_uring_submit_and_wait(&ring_, 4);
    errno = -submitted;
    Check(submitted == 4, "io_uring_submit_and_wait");
    for (int i = 0; i < 4; ++i) {
      io_uring_cqe* done = nullptr;
      Check(io_uring_wait_cqe(&ring_, &done) == 0, "io_uring_wait_cqe");
      errno = -done->res;
      Check(done->res >= 0, "chained call " + std::to_string(i) + " for " + temporary);
      io_uring_cqe_seen(&ring_, done);
    }
  }

 private:
  io_uring ring_{};
};
#endif

// The drops that the upload runs left in the directory, handed out to the download threads.
class StoredDrops {
 public:
  explicit StoredDrops(const char* path) {
    DIR* listing = ::opendir(path);
    Check(listing != nullptr, std::string("opendir ") + path);
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] == 'd') names_.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    if (names_.empty()) Die(std::string("no drops in ") + path + "; run upload first");
  }

  const std::string* Next() {
    const std::size_t at = next_.fetch_add(1);
    return at < names_.size() ? &names_[at] : nullptr;
  }

 private:
  std::vector<std::string> names_;
  std::atomic<std::size_t> next_{0};
};

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    Die("usage: korvel_storage_calls DIR THREADS SECONDS upload|in-place|download|uring");
  }
  const int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(dir >= 0, std::string("open ") + argv[1]);
  const auto threads = static_cast<unsigned>(PositiveNumber(argv[2], "threads"));
  const std::chrono::seconds length(PositiveNumber(argv[3], "seconds"));
  const std::string_view mode = argv[4];
#ifndef KORVEL_BENCH_URING
  if (mode == "uring") Die("built without liburing");
#endif
  if (mode != "upload" && mode != "in-place" && mode != "download" && mode != "uring") {
    Die("unknown mode");
  }

  std::unique_ptr<StoredDrops> stored;
  if (mode == "download") stored = std::make_unique<StoredDrops>(argv[1]);
  const std::string body(kBodySize, 'A');
  std::atomic<std::uint64_t> done{0};
  Clock::time_point end;
  std::barrier start(static_cast<std::ptrdiff_t>(threads) + 1);

  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
#ifdef KORVEL_BENCH_URING
      std::unique_ptr<Ring> ring;
      if (mode == "uring") ring = std::make_unique<Ring>();
#endif
      start.arrive_and_wait();
      std::uint64_t n = 0;
      for (; Clock::now() < end; ++n) {
        if (mode == "download") {
          const std::string* name = stored->Next();
          if (name == nullptr) break;
          Download(dir, *name);
#ifdef KORVEL_BENCH_URING
        } else if (ring) {
          ring->Upload(dir, DropName(t, n), body.data());
#endif
        } else if (mode == "in-place") {
          WriteInPlace(dir, DropName(t, n), body.data());
        } else {
          Upload(dir, DropName(t, n), body.data());
        }
      }
      done += n;
    });
  }
  const double cpuFrom = CpuSeconds();
  const auto from = Clock::now();
  end = from + length;
  start.arrive_and_wait();
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
  const double cpu = CpuSeconds() - cpuFrom;
  if (done == 0) Die("no operation finished");
  std::printf("%.0f %.2f\n", static_cast<double>(done) / elapsed,
              cpu * 1e6 / static_cast<double>(done));
  return 0;
}
