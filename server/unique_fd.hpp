// Owns one file descriptor and closes it once. Not thread-safe; move-only.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvel::server {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now, so that a failing close can be reported: errno, or 0. Closing twice is a no-op.
  int Close() {
    if (fd_ < 0) return 0;
    // The descriptor is gone even when close fails, so it is never closed again.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvel::server
