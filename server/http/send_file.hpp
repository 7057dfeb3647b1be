// A streamed answer's file sent to a socket in the kernel, by sendfile(2), a burst at a time:
// one fast reader never keeps a thread from the other connections.
//
// Blocks only as long as the file's device does (the socket is non-blocking); the caller runs it
// in a blocking region. Failures come back as an errno in the result. Thread-safe: it keeps no
// state.
#pragma once

#include <cstdint>

#include "server/http/http_types.hpp"

namespace korvel::server {

// At most this much of a file goes out in one call.
inline constexpr std::uint64_t kSendFileBurst = 4 * 1024 * 1024;

// A streamed body's file and how much of it is still to be sent.
struct FileLeft {
  BodySource::File file;
  std::uint64_t left = 0;
};

// What one call moved: `bytes`, and then either the socket was full or a burst's worth went
// out. `error` is an errno, ENODATA for a file that ended early.
struct FileSent {
  std::uint64_t bytes = 0;
  bool socketFull = false;
  int error = 0;
};

// Sends from `from` to the non-blocking `socket` until the socket is full, the file's part is
// sent, or a burst's worth went out.
FileSent SendFromFile(int socket, const FileLeft& from);

}  // namespace korvel::server
