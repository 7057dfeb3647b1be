// A directory that is filled first and given its name only once complete: until Publish it has a
// hidden name (see hidden_name.hpp) beside where it will go, and one that goes unpublished is
// removed with everything in it, so a refusal half-way leaves nothing behind.
//
// Publish replaces what has the name already, as a published file does: a file, a symbolic link
// (the link itself, never where it points) or a directory with all it holds.
//
// Failures come back as the system's reason; callers add the name. One thread at a time.
#pragma once

#include <expected>
#include <string>

#include "base/file_descriptor.hpp"

namespace korvel::base {

class PendingDirectory {
 public:
  // Creates the directory in `parent`, mode 0777 before the umask.
  static std::expected<PendingDirectory, std::string> Create(const std::string& parent);

  PendingDirectory(PendingDirectory&&) noexcept = default;
  PendingDirectory& operator=(PendingDirectory&&) = delete;
  PendingDirectory(const PendingDirectory&) = delete;
  PendingDirectory& operator=(const PendingDirectory&) = delete;
  ~PendingDirectory();

  // The directory itself, for work beneath it (openat, mkdirat).
  int Descriptor() const { return directory_.Get(); }

  // Gives the directory the name `name` in its parent. Fails on a name that holds a NUL byte or
  // a slash. Whatever the outcome, the PendingDirectory is used up.
  std::expected<void, std::string> Publish(const std::string& name);

 private:
  PendingDirectory(std::string parent, UniqueFd parentFd, UniqueFd directory,
                   std::string hiddenName)
      : parent_(std::move(parent)),
        parentFd_(std::move(parentFd)),
        directory_(std::move(directory)),
        hiddenName_(std::move(hiddenName)) {}
  void Discard();

  std::string parent_;
  UniqueFd parentFd_;
  UniqueFd directory_;
  std::string hiddenName_;  // empty once published or discarded
};

}  // namespace korvel::base
