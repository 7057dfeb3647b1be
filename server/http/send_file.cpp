/*
 * Repeats sendfile(2) within one burst and reports the bytes already moved even when a later call
 * fails.
 */
#include "server/http/send_file.hpp"

#include <sys/sendfile.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

namespace korvel::server {

FileSent SendFromFile(int socket, const FileLeft& from) {
  FileSent sent;
  // sendfile advances this local copy, not the descriptor's own position, so each round continues
  // where the last ended.
  auto offset = static_cast<off_t>(from.file.offset);
  while (sent.bytes < from.left && sent.bytes < kSendFileBurst) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(from.left - sent.bytes, kSendFileBurst - sent.bytes));
    const ssize_t n = ::sendfile(socket, from.file.fd, &offset, want);
    if (n > 0) {
      sent.bytes += static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      // Zero for a nonzero want means end of file.
      sent.error = ENODATA;
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      sent.socketFull = true;
      break;
    } else if (errno != EINTR) {
      sent.error = errno;
      break;
    }
  }
  return sent;
}

}  // namespace korvel::server
