// Holds a server at one point of its storage work, for tests that kill it there. Loaded with
// LD_PRELOAD into the server: KORVEL_TEST_HOLD names the point, "before CALL" or "after CALL"
// for CALL one of write (to a regular file other than a standard stream), fdatasync, fsync or
// renameat2. The first thread to reach the point creates the file KORVEL_TEST_HOLD_FILE (the test's
// signal) and then waits there for good; every other call passes straight through. Without the
// variables nothing is held.
//
// Thread-safe: only the first thread to reach the point is held.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> held{false};

bool Names(const char* when, const char* call) {
  const char* point = std::getenv("KORVEL_TEST_HOLD");
  if (point == nullptr) return false;
  const std::size_t whenLength = std::strlen(when);
  return std::strncmp(point, when, whenLength) == 0 && point[whenLength] == ' ' &&
         std::strcmp(point + whenLength + 1, call) == 0;
}

// Holds this thread for good when `when` `call` is the point and no thread is held yet.
void MaybeHold(const char* when, const char* call) {
  if (!Names(when, call) || held.exchange(true)) return;
  if (const char* signal = std::getenv("KORVEL_TEST_HOLD_FILE")) {
    const int fd = ::open(signal, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (;;) ::pause();
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool IsRegularFile(int fd) {
  struct stat info {};
  const int saved = errno;
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  errno = saved;
  return regular;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t size) {
  // The log goes to the standard streams, which may be files too.
  const bool file =
      fd > 2 && (Names("before", "write") || Names("after", "write")) && IsRegularFile(fd);
  if (file) MaybeHold("before", "write");
  const ssize_t written = Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, bytes, size);
  if (file) MaybeHold("after", "write");
  return written;
}

int fdatasync(int fd) {
  MaybeHold("before", "fdatasync");
  const int result = Next<int (*)(int)>("fdatasync")(fd);
  MaybeHold("after", "fdatasync");
  return result;
}

int fsync(int fd) {
  MaybeHold("before", "fsync");
  const int result = Next<int (*)(int)>("fsync")(fd);
  MaybeHold("after", "fsync");
  return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  MaybeHold("before", "renameat2");
  const int result = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(
      fromDir, from, toDir, to, flags);
  MaybeHold("after", "renameat2");
  return result;
}

}  // extern "C"
