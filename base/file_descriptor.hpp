// An owner for a file descriptor, and the two system calls every reader and writer repeats:
// one read and a whole write, both retried when a signal interrupts them.
//
// Failures are the system's errno values, for the caller to word. Thread-safe as far as the
// descriptor itself is: one owner per thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

namespace korvel::base {

// Closes the descriptor it holds (if any, i.e. >= 0) when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { static_cast<void>(Close()); }

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }

  // Closes now, so that a failing close (a late write error) can be reported: errno, or 0.
  // The descriptor is given up either way; closing again does nothing.
  int Close();

 private:
  int fd_ = -1;
};

// One read into `buffer`: the count read (0 at the end), or errno. EINTR is retried.
std::expected<std::size_t, int> ReadSome(int fd, std::span<std::byte> buffer);

// Writes all of `bytes`, in as many writes as it takes: errno on failure. EINTR is retried.
std::expected<void, int> WriteAll(int fd, std::span<const std::byte> bytes);

}  // namespace korvel::base
