/*
 * Makes a directory under a hidden name, then renames it into place or removes it. hiddenName_ is
 * the state that decides: while it is set, Discard removes the entry of that name from the parent.
 * Publish ends in Discard on every path, so it clears the name only when nothing under it is left
 * to remove.
 */
#include "base/pending_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/hidden_name.hpp"

namespace korvel::base {

namespace {

std::unexpected<std::string> SystemError(int error) {
  return std::unexpected(std::string(std::strerror(error)));
}

void RemoveTree(const std::string& parent, const std::string& name) {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(parent) / name, ignored);
}

}  // namespace

std::expected<PendingDirectory, std::string> PendingDirectory::Create(const std::string& parent) {
  UniqueFd parentFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.IsOpen()) {
    return SystemError(errno);
  }
  for (int attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
    std::string name = HiddenName();
    if (::mkdirat(parentFd.Get(), name.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return SystemError(errno);
    }
    UniqueFd directory(
        ::openat(parentFd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.IsOpen()) {
      // Saved first, because unlinkat may overwrite errno.
      const int error = errno;
      ::unlinkat(parentFd.Get(), name.c_str(), AT_REMOVEDIR);
      return SystemError(error);
    }
    return PendingDirectory(parent, std::move(parentFd), std::move(directory), std::move(name));
  }
  return SystemError(EEXIST);
}

PendingDirectory::~PendingDirectory() { Discard(); }

void PendingDirectory::Discard() {
  // Closing comes before the removal; a second call finds no descriptor and no name and does
  // nothing.
  static_cast<void>(directory_.Close());
  if (!hiddenName_.empty()) {
    RemoveTree(parent_, hiddenName_);
    hiddenName_.clear();
  }
}

std::expected<void, std::string> PendingDirectory::Publish(const std::string& name) {
  // Its destructor runs after the return value is made, whichever return is taken.
  struct UsedUp {
    PendingDirectory& directory;
    ~UsedUp() { directory.Discard(); }
  } usedUp{*this};
  if (!IsEntryName(name)) {
    return SystemError(EINVAL);
  }
  // A second Publish ends here, as the first one has cleared the name.
  if (hiddenName_.empty()) {
    return SystemError(EBADF);
  }
  const int parent = parentFd_.Get();
  // Tried first for the common case of a free name; there is nothing to remove afterwards.
  if (::renameat2(parent, hiddenName_.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) {
    hiddenName_.clear();
    return {};
  }
  if (errno != EEXIST) {
    return SystemError(errno);
  }
  // Swapped in one step, so the name never shows neither; what had it then goes as this would
  // have gone.
  if (::renameat2(parent, hiddenName_.c_str(), parent, name.c_str(), RENAME_EXCHANGE) != 0) {
    return SystemError(errno);
  }
  // hiddenName_ stays set on purpose: after the swap it names the replaced entry, which Discard
  // now removes.
  return {};
}

}  // namespace korvel::base
