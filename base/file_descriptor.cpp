/*
 * Ends a descriptor's ownership by storing -1, which Close skips, and moves bytes through read and
 * write. Both loops go round again on EINTR and hand any other errno back.
 */
#include "base/file_descriptor.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvel::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    static_cast<void>(Close());
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::Close() {
  if (fd_ < 0) {
    return 0;
  }
  // Not retried on EINTR: Linux has released the descriptor already, and it may be reused.
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

std::expected<std::size_t, int> ReadSome(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

std::expected<void, int> WriteAll(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    // A write may take only part: after 3 of 10 bytes the span holds the other 7, and the loop
    // ends once it is empty.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace korvel::base
