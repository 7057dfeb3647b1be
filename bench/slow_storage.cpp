// A slow or stuck disk for bench/run.sh, loaded with LD_PRELOAD into the server.
//
// KORVEL_BENCH_SLOW_MS set to a number of milliseconds: every unlink and flush waits that long
// before it runs, as they do on a busy journaled or network file system.
//
// KORVEL_BENCH_STALL_AT (wall-clock milliseconds since the epoch) and KORVEL_BENCH_STALL_MS: a
// stall of the device for that window. A storage call made inside it (open, write to a regular
// file, rename, unlink, flush) waits until the window ends, as behind a device that stopped
// answering for a while; opening the kernel's files (/proc, /sys, /dev) does not. Writes to descriptors 0 to 2 (the log), to sockets and to pipes pass;
// reads and sendfile pass too.
//
// Without the variables every call passes straight through. Storage calls submitted through
// io_uring bypass it. Thread-safe: it keeps no state; each call reads the variables.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

// The number in the variable `name`, or 0 when it is unset or not positive.
std::int64_t Setting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  const long long value = std::strtoll(text, nullptr, 10);
  return value > 0 ? value : 0;
}

// Sleeps `ms` milliseconds, leaving errno as it was for the call that follows.
void SleepFor(std::int64_t ms) {
  const int saved = errno;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

std::int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What is left of the stall window when now falls inside it, else 0.
std::int64_t StallLeft() {
  const std::int64_t at = Setting("KORVEL_BENCH_STALL_AT");
  const std::int64_t length = Setting("KORVEL_BENCH_STALL_MS");
  if (at == 0 || length == 0) return 0;
  const std::int64_t now = NowMs();
  return now >= at && now < at + length ? at + length - now : 0;
}

// The slow disk's wait before every unlink and flush, then the stall.
void Slow() {
  if (const std::int64_t ms = Setting("KORVEL_BENCH_SLOW_MS"); ms > 0) SleepFor(ms);
  if (const std::int64_t left = StallLeft(); left > 0) SleepFor(left);
}

// The stall alone, for calls the slow disk leaves alone.
void Stalled() {
  if (const std::int64_t left = StallLeft(); left > 0) SleepFor(left);
}

// Whether a write to `fd` is storage work: a regular file other than the standard streams.
bool IsStoreFile(int fd) {
  if (fd <= STDERR_FILENO) return false;
  const int saved = errno;
  struct stat info {};
  const bool file = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  errno = saved;
  return file;
}

// Whether opening `path` reaches the device: the kernel's own files (/proc, /sys, /dev) answer
// whatever the disk does, and a server looks at them while its storage is stuck.
bool OnTheDevice(const char* path) {
  if (path == nullptr) return true;
  const std::string_view name(path);
  return !name.starts_with("/proc/") && !name.starts_with("/sys/") && !name.starts_with("/dev/");
}

// The libc function this library hides; looked up on each call, which costs far less than the
// wait it adds.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The mode argument of open and openat, present only when a file may be made.
mode_t ModeOf(int flags, va_list args) {
  const bool makes = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return makes ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

extern "C" {

int unlink(const char* path) {
  Slow();
  return Next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
  Slow();
  return Next<int (*)(int, const char*, int)>("unlinkat")(dirFd, path, flags);
}

// glibc's remove() reaches unlink without going through the symbol table.
int remove(const char* path) {
  Slow();
  return Next<int (*)(const char*)>("remove")(path);
}

int fsync(int fd) {
  Slow();
  return Next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  Slow();
  return Next<int (*)(int)>("fdatasync")(fd);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (OnTheDevice(path)) Stalled();
  return Next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (OnTheDevice(path)) Stalled();
  return Next<int (*)(int, const char*, int, ...)>("openat")(dirFd, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  // The window is looked at first: outside it a write costs no extra system call.
  if (const std::int64_t left = StallLeft(); left > 0 && IsStoreFile(fd)) SleepFor(left);
  return Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  Stalled();
  return Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromDir, from,
                                                                                  toDir, to, flags);
}

}  // extern "C"
