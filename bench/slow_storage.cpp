// A slow disk for bench/run.sh, loaded with LD_PRELOAD into the server: when
// KORVEL_BENCH_SLOW_MS is set to a number of milliseconds, every unlink and flush waits that long
// before it runs, as they do on a busy journaled or network file system. Without the variable it
// passes every call straight through. Storage calls submitted through io_uring bypass it.
// Thread-safe: it keeps no state; each call reads the variable.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

void Stall() {
  const char* text = std::getenv("KORVEL_BENCH_SLOW_MS");
  if (text == nullptr || *text == '\0') {
    return;
  }
  const long ms = std::strtol(text, nullptr, 10);
  if (ms <= 0) {
    return;
  }
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  const int saved = errno;
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

// The libc function this library hides; looked up on each call, which costs far less than the
// wait it adds.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int unlink(const char* path) {
  Stall();
  return Next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
  Stall();
  return Next<int (*)(int, const char*, int)>("unlinkat")(dirFd, path, flags);
}

// glibc's remove() reaches unlink without going through the symbol table.
int remove(const char* path) {
  Stall();
  return Next<int (*)(const char*)>("remove")(path);
}

int fsync(int fd) {
  Stall();
  return Next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  Stall();
  return Next<int (*)(int)>("fdatasync")(fd);
}

}  // extern "C"
