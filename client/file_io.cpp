/*
 * Reads a file into memory up to a limit and writes a buffer out to a file, both with plain POSIX
 * calls. Each function hands its descriptor to a local owner that closes it on an early return,
 * then loops, because one read or write may move fewer bytes than asked. A call that was
 * interrupted is tried again; another failure ends the function with the text of errno.
 */
#include "client/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/huge_pages.hpp"

namespace korvel::client {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now, so that a failing close (a late write error) can be reported.
  int Close() {
    const int result = ::close(fd_);
    // The destructor must not close this number again: by then it could belong to another file.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::unexpected<std::string> SystemError() {
  return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace

std::expected<crypto::Bytes, std::string> ReadWholeFile(const std::string& path,
                                                        std::size_t limit) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return SystemError();
  }
  struct stat info {};
  std::size_t expected = 0;
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    expected = static_cast<std::size_t>(info.st_size);
  }
  // The spare byte lets a file of the reported size meet its end without growing the buffer: 4
  // bytes under a limit of 10 get room for 5, and the read after the last byte returns 0. A
  // reported size of 0 starts with room for 1, which doubles up to limit + 1.
  const std::size_t room = std::min(expected, limit) + 1;
  crypto::Bytes data;
  crypto::ReserveLarge(data, room);
  data.resize(room);
  std::size_t filled = 0;
  while (filled <= limit) {
    if (filled == data.size()) {
      data.resize(std::min(data.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(file.get(), data.data() + filled, data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SystemError();
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  data.resize(filled);
  return data;
}

std::expected<void, std::string> WriteWholeFile(const std::string& name,
                                                std::span<const std::uint8_t> data) {
  // open takes a C string and would see only the part before the NUL.
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(std::string(std::strerror(EINVAL)));
  }
  FileDescriptor file(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    return SystemError();
  }
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(file.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SystemError();
    }
    written += static_cast<std::size_t>(n);
  }
  if (file.Close() != 0) {
    return SystemError();
  }
  return {};
}

}  // namespace korvel::client
