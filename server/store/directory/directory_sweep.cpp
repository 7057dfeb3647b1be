// The directory store's sweep, start-up clean-up and count. Each walks the directory and acts on
// each entry as it is read, holding no list of names, so that the server's memory stays flat
// however many drops are stored.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/file_descriptor.hpp"
#include "server/store/directory/directory_store.hpp"
#include "server/store/directory/drop_notes.hpp"
#include "server/store/drop_id.hpp"

namespace korvel::server {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls `visit` with the name of each entry of the directory as it is read (the name is valid
// for that call only). A read position of its own, so that concurrent walks never share one.
// An entry made or removed meanwhile may be met or not, one renamed meanwhile under either name
// or both: every visitor takes an entry that is gone for one that was dealt with already.
template <typename Visit>
StorageResult<void> WalkNames(const OpenDirectory& directory, Visit visit) {
  const int fd = ::openat(directory.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::unique_ptr<DIR, CloseDir> dir(fd < 0 ? nullptr : ::fdopendir(fd));
  if (dir == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(directory.Error("list", "", error));
  }
  std::string name;  // one buffer for every name
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(directory.Error("list", "", errno));
      return {};
    }
    name.assign(entry->d_name);
    if (name != "." && name != "..") visit(std::as_const(name));
  }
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
  return WalkNames(directory_, [&](const std::string& name) {
    // A note file met after its drop was removed here is gone already, and Remove says nothing.
    if (IsLeftoverNoteFile(name)) {
      Remove(name, 0, true, report);
      return;
    }
    const bool unfinished = IsUploadName(name);
    if (!unfinished && !IsDropId(name)) return;
    if (unfinished && directory_.uploads.InFlight(name)) return;
    struct stat info {};
    if (::fstatat(directory_.fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (Age(now, info.st_mtim) <= retention && (unfinished || !PastItsLifetime(name, info, now))) {
      return;
    }
    Remove(name, S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0, unfinished,
           report);
  });
}

StorageResult<void> DirectoryStore::RemoveLeftovers(const SweepReport& report) {
  return WalkNames(directory_, [&](const std::string& name) {
    if ((IsUploadName(name) && !directory_.uploads.InFlight(name)) || IsLeftoverNoteFile(name)) {
      Remove(name, 0, true, report);
    }
  });
}

bool DirectoryStore::IsLeftoverNoteFile(const std::string& name) const {
  const std::string_view owner = NoteFileOwner(name);
  if (owner.empty() || directory_.uploads.InFlight(name)) return false;
  struct stat info {};
  return ::fstatat(directory_.fd.Get(), std::string(owner).c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
             0 &&
         errno == ENOENT;
}

bool DirectoryStore::PastItsLifetime(const std::string& name, const struct stat& info,
                                     std::chrono::system_clock::time_point now) const {
  if (!HasLifetime(info)) return false;
  const base::UniqueFd fd(
      ::openat(directory_.fd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Gone meanwhile, or unreadable: the retention still removes it in time.
  if (!fd.IsOpen()) return false;
  const auto metadata = RecordOf(directory_, name, fd.Get(), info);
  return metadata && PastOwnExpiry(*metadata, now);
}

void DirectoryStore::CountStored() {
  std::int64_t total = 0;
  const auto walked = WalkNames(directory_, [&](const std::string& name) {
    struct stat info {};
    if (IsDropId(name) &&
        ::fstatat(directory_.fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      total += info.st_size;
    }
  });
  if (walked) directory_.storedBytes.fetch_add(total);
}

StorageResult<std::uint64_t> DirectoryStore::Count() {
  std::uint64_t count = 0;
  const auto walked = WalkNames(directory_, [&](const std::string& name) {
    if (IsDropId(name)) ++count;
  });
  if (!walked) return std::unexpected(walked.error());
  return count;
}

void DirectoryStore::Remove(const std::string& name, std::uint64_t size, bool unfinished,
                            const SweepReport& report) {
  const int error = RemoveEntry(directory_.fd.Get(), name);
  // Gone already: taken by a download, or removed by another pass.
  if (error == ENOENT) return;
  if (error == 0 && !unfinished) {
    directory_.RemoveStored(size);
    directory_.RemoveNoteFiles(name);
  }
  SweptEntry entry{name, unfinished, std::nullopt};
  if (error != 0) entry.error = directory_.Error("remove", name, error);
  if (report) report(entry);
}

}  // namespace korvel::server
