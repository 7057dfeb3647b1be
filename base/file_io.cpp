/*
 * Reads a file into a buffer sized from fstat and writes one out through WriteAll. The reported
 * size is only a first guess: the read loop goes on until the file ends or stopAt bytes are in,
 * and grows the buffer when it is full. Each failing call's errno is turned into text by
 * SystemError.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/file_descriptor.hpp"
#include "base/huge_pages.hpp"

namespace korvel::base {

namespace {

std::unexpected<std::string> SystemError(int error) {
  return std::unexpected(std::string(std::strerror(error)));
}

}  // namespace

std::expected<Bytes, std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsOpen()) {
    return SystemError(errno);
  }
  // Reading stops once this many bytes are in; the largest limit must not wrap around to 0.
  const std::size_t stopAt = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  struct stat info {};
  std::size_t expected = 0;
  if (::fstat(file.Get(), &info) == 0 && info.st_size > 0) {
    expected = static_cast<std::size_t>(info.st_size);
  }
  // One byte beyond the expected size, so that the read meeting the end needs no growth.
  const std::size_t room = expected < stopAt ? expected + 1 : stopAt;
  // With limit 10, a file of 5 bytes gets room for 6 and one of 100 bytes gets 11.
  Bytes data;
  ReserveLarge(data, room);
  data.resize(room);
  std::size_t filled = 0;
  while (filled < stopAt) {
    if (filled == data.size()) {
      // A reported size of 0 starts with one byte and doubles. The half is compared first, so that
      // doubling neither passes stopAt nor overflows.
      data.resize(data.size() <= stopAt / 2 ? data.size() * 2 : stopAt);
    }
    const auto got = ReadSome(file.Get(), std::as_writable_bytes(std::span(data).subspan(filled)));
    if (!got) {
      return SystemError(got.error());
    }
    if (*got == 0) {
      break;
    }
    filled += *got;
  }
  data.resize(filled);
  return data;
}

std::expected<void, std::string> WriteWholeFile(const std::string& name,
                                                std::span<const std::uint8_t> data) {
  if (name.find('\0') != std::string::npos) {
    return SystemError(EINVAL);
  }
  UniqueFd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.IsOpen()) {
    return SystemError(errno);
  }
  if (const auto written = WriteAll(file.Get(), std::as_bytes(data)); !written) {
    return SystemError(written.error());
  }
  // Closed by hand, because the destructor drops the result and would hide a late error.
  if (const int error = file.Close(); error != 0) {
    return SystemError(error);
  }
  return {};
}

}  // namespace korvel::base
