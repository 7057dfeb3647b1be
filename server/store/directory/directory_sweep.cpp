// The directory store's sweep, start-up clean-up and count.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "server/store/directory/directory_store.hpp"
#include "server/store/drop_id.hpp"

namespace korvel::server {
namespace {

// The entry names of the directory, sorted byte-wise. A listing of its own, so that concurrent
// passes never share a read position.
StorageResult<std::vector<std::string>> ListNames(const OpenDirectory& directory) {
  const int fd = ::openat(directory.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(directory.Error("list", "", error));
  }
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (error != 0) return std::unexpected(directory.Error("list", "", error));
  std::sort(names.begin(), names.end());
  return names;
}

// Removes a file or an empty directory; errno, or 0.
int RemoveEntry(int dirFd, const std::string& name) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return 0;
  const int unlinkError = errno;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  // rmdir of a non-directory says ENOTDIR; then unlink's answer is the real one.
  return errno == ENOTDIR ? unlinkError : errno;
}

}  // namespace

StorageResult<void> DirectoryStore::Sweep(std::chrono::system_clock::time_point now,
                                          std::chrono::nanoseconds retention,
                                          const SweepReport& report) {
  const auto names = ListNames(directory_);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (IsLeftoverClaimFile(name)) {
      Remove(name, 0, true, report);
      continue;
    }
    const bool unfinished = IsUploadName(name);
    if (!unfinished && !IsDropId(name)) continue;
    if (unfinished && directory_.uploads.InFlight(name)) continue;
    struct stat info {};
    if (::fstatat(directory_.fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (Age(now, info.st_mtim) <= retention) continue;
    Remove(name, S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0, unfinished,
           report);
  }
  return {};
}

StorageResult<void> DirectoryStore::RemoveLeftovers(const SweepReport& report) {
  const auto names = ListNames(directory_);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if ((IsUploadName(name) && !directory_.uploads.InFlight(name)) || IsLeftoverClaimFile(name)) {
      Remove(name, 0, true, report);
    }
  }
  return {};
}

bool DirectoryStore::IsLeftoverClaimFile(const std::string& name) const {
  const std::string_view owner = ClaimFileOwner(name);
  if (owner.empty() || directory_.uploads.InFlight(name)) return false;
  struct stat info {};
  return ::fstatat(directory_.fd.Get(), std::string(owner).c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
             0 &&
         errno == ENOENT;
}

void DirectoryStore::CountStored() {
  const auto names = ListNames(directory_);
  if (!names) return;
  std::int64_t total = 0;
  for (const std::string& name : *names) {
    struct stat info {};
    if (!IsDropId(name) ||
        ::fstatat(directory_.fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    total += info.st_size;
  }
  directory_.storedBytes.fetch_add(total);
}

StorageResult<std::uint64_t> DirectoryStore::Count() {
  const auto names = ListNames(directory_);
  if (!names) return std::unexpected(names.error());
  return static_cast<std::uint64_t>(std::count_if(
      names->begin(), names->end(), [](const std::string& name) { return IsDropId(name); }));
}

void DirectoryStore::Remove(const std::string& name, std::uint64_t size, bool unfinished,
                            const SweepReport& report) {
  const int error = RemoveEntry(directory_.fd.Get(), name);
  // Gone already: taken by a download, or removed by another pass.
  if (error == ENOENT) return;
  if (error == 0 && !unfinished) {
    directory_.RemoveStored(size);
    directory_.RemoveClaimFile(name);
  }
  SweptEntry entry{name, unfinished, std::nullopt};
  if (error != 0) entry.error = directory_.Error("remove", name, error);
  if (report) report(entry);
}

}  // namespace korvel::server
