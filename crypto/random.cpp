#include "crypto/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit_status.hpp"

#if defined(__linux__)
#include <sys/random.h>
#else
#include <openssl/rand.h>
#include <algorithm>
#include <climits>
#endif

namespace korvel::crypto {
namespace {

[[noreturn]] void FailSource(const char* cause) {
  std::fprintf(stderr, "korvel: the secure random source failed: %s\n", cause);
  std::exit(base::kExitUsage);
}

}  // namespace

void SecureRandomBytes(std::span<std::uint8_t> out) {
#if defined(__linux__)
  // getrandom may return fewer bytes than asked for (large requests, signals): keep asking.
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      FailSource(std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
#else
  // RAND_bytes either fills the whole request or fails; it takes an int length.
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::size_t step = std::min<std::size_t>(out.size() - filled, INT_MAX);
    if (RAND_bytes(out.data() + filled, static_cast<int>(step)) != 1) {
      FailSource("RAND_bytes refused");
    }
    filled += step;
  }
#endif
}

}  // namespace korvel::crypto
