#include "server/drop_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>

#include "base/file_descriptor.hpp"
#include "base/huge_pages.hpp"

namespace korvel::server {
namespace {

constexpr std::string_view kDownloadPrefix = "/download/";

std::string ErrorText(int error) { return std::generic_category().message(error); }

std::string StoragePathOf(const Config& config, std::string_view id) {
  std::string path = config.StoragePath;
  if (!path.empty() && !path.ends_with('/')) {
    path += '/';
  }
  path += id;
  return path;
}

// Writes all of `bytes` to a new file at `path`, readable by the server alone; the error text on
// failure.
std::string WriteWholeFile(const std::string& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.IsOpen()) {
    return "open " + path + ": " + ErrorText(errno);
  }
  if (const auto written = base::WriteAll(fd.Get(), std::as_bytes(std::span(bytes))); !written) {
    return "write " + path + ": " + ErrorText(written.error());
  }
  if (const int error = fd.Close(); error != 0) {
    return "close " + path + ": " + ErrorText(error);
  }
  return {};
}

enum class ReadResult { kOk, kMissing, kFailed };

// Most drops fit in the first read's room. A read that leaves room has met the end of a regular
// file, so such a drop takes one read and no fstat. The first read goes to a buffer the thread
// keeps, so that an answer holds only what it carries.
constexpr std::size_t kFirstReadRoom = 64 * 1024;

// Reads once from `fd` into contents[filled, room), growing contents to `room` first. Sets
// `atEnd` when the read left room; returns errno, or 0.
int ReadInto(int fd, std::string& contents, std::size_t& filled, std::size_t room, bool& atEnd) {
  int error = 0;
  // The callback's size argument is not used: libstdc++ 12 passes the grown capacity there.
  contents.resize_and_overwrite(room, [&](char* data, std::size_t) {
    const auto got =
        base::ReadSome(fd, std::as_writable_bytes(std::span(data + filled, room - filled)));
    if (!got) {
      error = got.error();
    } else {
      atEnd = *got < room - filled;
      filled += *got;
    }
    return filled;
  });
  return error;
}

// Reads the whole regular file at `path`. Symbolic links and anything but regular files are
// refused, so a name in the storage directory can never lead the server elsewhere: links are not
// followed, a directory fails to read, and a first read that gave nothing or filled its room is
// checked with fstat before reading on. A short first read passes unchecked; besides a regular
// file only a pipe with a writer gives one, and whoever can plant that in storage can plant a
// file as well.
ReadResult ReadWholeFile(const std::string& path, std::string& contents) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsOpen()) {
    return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  }
  thread_local std::string firstRead;
  std::size_t filled = 0;
  bool atEnd = false;
  if (ReadInto(fd.Get(), firstRead, filled, kFirstReadRoom, atEnd) != 0) {
    return ReadResult::kFailed;
  }
  if (atEnd && filled > 0) {
    contents.assign(firstRead, 0, filled);
    return ReadResult::kOk;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return ReadResult::kFailed;
  }
  // On into the answer's body, with one byte of room beyond the size fstat gave, so that the
  // rest takes one read; a file that grew since is read on to its end.
  std::size_t room = std::max(kFirstReadRoom, static_cast<std::size_t>(info.st_size) + 1);
  base::ReserveLarge(contents, room);
  contents.assign(firstRead, 0, filled);
  while (!atEnd) {
    if (ReadInto(fd.Get(), contents, filled, room, atEnd) != 0) {
      return ReadResult::kFailed;
    }
    room *= 2;
  }
  return ReadResult::kOk;
}

}  // namespace

Response handleUpload(const Request& request, const Config& config, const Logger& log) {
  if (request.method != "POST") {
    return ErrorResponse(405, "Method not allowed");
  }
  if (request.bodyOutcome != BodyOutcome::kOk) {
    log.Log("Upload rejected: too large");
    Response response = ErrorResponse(413, "File too large");
    // The rest of the body is unread (or unreadable): the connection cannot carry another
    // request, and the client must know it.
    response.closeAfter = true;
    return response;
  }
  const std::string id = NewDropId();
  const std::string path = StoragePathOf(config, id);
  if (const std::string error = WriteWholeFile(path, request.body); !error.empty()) {
    log.Log("Disk write error: " + error);
    // A partial file would only wait for the sweep; its ID is never announced.
    ::unlink(path.c_str());
    return ErrorResponse(500, "Storage error");
  }
  log.Log("Stored new item: " + id + " (" + std::to_string(request.body.size()) + " bytes)");
  Response response;
  response.body = id;
  return response;
}

Response handleDownload(const Request& request, const Config& config, const Logger& log) {
  const std::string_view path = request.path;
  const std::string_view id =
      path.starts_with(kDownloadPrefix) ? path.substr(kDownloadPrefix.size()) : std::string_view{};
  if (!IsDropId(id)) {
    return ErrorResponse(404, "File not found or already burnt");
  }
  const std::string filePath = StoragePathOf(config, id);
  Response response;
  switch (ReadWholeFile(filePath, response.body)) {
    case ReadResult::kMissing:
      return ErrorResponse(404, "File not found or already burnt");
    case ReadResult::kFailed:
      return ErrorResponse(500, "Read error");
    case ReadResult::kOk:
      break;
  }
  // HEAD only looks: its answer has no body, so consuming the drop would lose it.
  if (request.method == "HEAD") {
    return response;
  }
  // The unlink is the claim: of two requests that both read the file, only one removes it.
  if (::unlink(filePath.c_str()) != 0) {
    if (errno == ENOENT) {
      return ErrorResponse(404, "File not found or already burnt");
    }
    // A drop that cannot be burnt is not handed out: it would be served again.
    return ErrorResponse(500, "Read error");
  }
  std::string line = "Item retrieved and burned: ";
  line += id;
  log.Log(line);
  return response;
}

}  // namespace korvel::server
