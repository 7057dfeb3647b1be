#include "server/store/directory/storage_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace korvel::server {
namespace {

// Creates the missing parents of `path` with mode 0755 and `path` itself with 0700 (less the
// umask). Errors are ignored: an existing component fails with EEXIST, and a real failure shows
// up at the final mkdir.
void MakeDirectories(const std::string& path) {
  std::size_t last = path.size();
  while (last > 1 && path[last - 1] == '/') --last;
  for (std::size_t end = 1; end < last; ++end) {
    if (path[end] == '/' && path[end - 1] != '/') {
      ::mkdir(path.substr(0, end).c_str(), 0755);
    }
  }
  ::mkdir(path.substr(0, last).c_str(), 0700);
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

void PrepareStorage(const std::string& storagePath, const Logger& log) {
  const std::string path = storagePath.empty() ? "." : storagePath;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Only a path that does not exist is created.
    if (errno == ENOENT) MakeDirectories(path);
    return;
  }
  if (S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0) {
    log.Log("Warning: the storage directory is open to other users (mode " +
            OctalMode(info.st_mode) + "); set it to 0700");
  }
}

}  // namespace korvel::server
