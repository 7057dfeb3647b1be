#include "server/store/directory/directory_writer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvel::server {
namespace {

// An entry name taken on disk (a leftover of an earlier process) makes us draw another; more
// than a few in a row means something else is wrong.
constexpr int kNameAttempts = 8;

StorageError NotOpen() {
  return {StorageErrorKind::kIo, "the upload was already published or discarded"};
}

}  // namespace

bool KeepsClaimAttributes(OpenDirectory& directory) {
  // An entry of our own upload names, so that a crash here leaves a leftover the clean-up knows.
  const std::string name = directory.uploads.Reserve();
  const base::UniqueFd probe(::openat(directory.fd.Get(), name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool keeps = true;
  if (probe.IsOpen()) {
    keeps = ::fsetxattr(probe.Get(), kClaimAttribute, "", 0, 0) == 0 || errno != ENOTSUP;
    ::unlinkat(directory.fd.Get(), name.c_str(), 0);
  }
  directory.uploads.Release(name);
  return keeps;
}

StorageResult<std::unique_ptr<DropWriter>> DirectoryWriter::Start(OpenDirectory& directory,
                                                                  std::string id,
                                                                  std::string_view claimHash) {
  for (int attempt = 1;; ++attempt) {
    std::string name = directory.uploads.Reserve();
    base::UniqueFd fd(::openat(directory.fd.Get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.IsOpen()) {
      std::unique_ptr<DirectoryWriter> writer(
          new DirectoryWriter(directory, std::move(id), std::move(name), std::move(fd)));
      if (auto marked = writer->MarkClaim(claimHash); !marked) {
        return std::unexpected(writer->Fail(std::move(marked.error())));
      }
      return writer;
    }
    const int error = errno;
    directory.uploads.Release(name);
    if (error != EEXIST || attempt == kNameAttempts) {
      return std::unexpected(directory.Error("open", name, error));
    }
  }
}

DirectoryWriter::DirectoryWriter(OpenDirectory& directory, std::string id, std::string name,
                                 base::UniqueFd fd)
    : directory_(directory), id_(std::move(id)), name_(std::move(name)), fd_(std::move(fd)) {}

StorageResult<void> DirectoryWriter::MarkClaim(std::string_view claimHash) {
  if (claimHash.empty()) return {};
  if (directory_.claimFiles) return WriteClaimFile(claimHash);
  if (::fsetxattr(fd_.Get(), kClaimAttribute, claimHash.data(), claimHash.size(), XATTR_CREATE) ==
      0) {
    claimHash_ = claimHash;
    return {};
  }
  const int error = errno;
  StorageError failure = directory_.Error("setxattr", name_, error);
  if (error == ENOTSUP) failure.kind = StorageErrorKind::kUnsupported;
  return std::unexpected(std::move(failure));
}

// The claim file is held as in flight from before it exists until the drop is published, so
// that no sweep takes it for a leftover meanwhile.
StorageResult<void> DirectoryWriter::WriteClaimFile(std::string_view claimHash) {
  const std::string name = ClaimFileName(id_);
  directory_.uploads.Hold(name);
  base::UniqueFd fd(::openat(directory_.fd.Get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.IsOpen()) {
    const int error = errno;
    directory_.uploads.Release(name);
    return std::unexpected(directory_.Error("open", name, error));
  }
  claimFile_ = name;
  if (auto written = base::WriteAll(fd.Get(), std::as_bytes(std::span(claimHash))); !written) {
    return std::unexpected(directory_.Error("write", name, written.error()));
  }
  if (directory_.durable && ::fdatasync(fd.Get()) != 0) {
    return std::unexpected(directory_.Error("fsync", name, errno));
  }
  if (const int error = fd.Close(); error != 0) {
    return std::unexpected(directory_.Error("close", name, error));
  }
  claimHash_ = claimHash;
  return {};
}

StorageResult<void> DirectoryWriter::Write(std::span<const char> piece) {
  if (state_ != State::kOpen) return std::unexpected(NotOpen());
  if (auto written = base::WriteAll(fd_.Get(), std::as_bytes(piece)); !written) {
    return std::unexpected(Fail(directory_.Error("write", name_, written.error())));
  }
  return {};
}

StorageResult<DropMetadata> DirectoryWriter::Publish() {
  if (state_ != State::kOpen) return std::unexpected(NotOpen());
  auto metadata = Finish();
  if (!metadata) return std::unexpected(Fail(std::move(metadata.error())));
  // From here the entry carries the drop's name, so it is no longer ours to remove on failure;
  // only the drop itself is.
  directory_.uploads.Release(name_);
  state_ = State::kPublished;
  if (directory_.durable && ::fsync(directory_.fd.Get()) != 0) {
    const int error = errno;
    // A drop whose name may not survive a crash is not announced, so it must not be served.
    ::unlinkat(directory_.fd.Get(), id_.c_str(), 0);
    state_ = State::kDiscarded;
    RemoveClaimFile();
    return std::unexpected(directory_.Error("fsync", "", error));
  }
  // From here the claim file lives and goes with the drop.
  if (!claimFile_.empty()) directory_.uploads.Release(std::exchange(claimFile_, {}));
  directory_.AddStored(metadata->size);
  return metadata;
}

StorageResult<DropMetadata> DirectoryWriter::Finish() {
  if (directory_.durable && ::fdatasync(fd_.Get()) != 0) {
    return std::unexpected(directory_.Error("fsync", name_, errno));
  }
  struct stat info {};
  if (::fstat(fd_.Get(), &info) != 0)
    return std::unexpected(directory_.Error("stat", name_, errno));
  // Some file systems report a failed write-back only here.
  if (const int error = fd_.Close(); error != 0) {
    return std::unexpected(directory_.Error("close", name_, error));
  }
  if (auto renamed = Rename(); !renamed) return std::unexpected(std::move(renamed.error()));
  DropMetadata metadata = MetadataOf(info);
  metadata.claimHash = std::move(claimHash_);
  return metadata;
}

StorageResult<void> DirectoryWriter::Rename() {
  const int dir = directory_.fd.Get();
  if (::renameat2(dir, name_.c_str(), dir, id_.c_str(), RENAME_NOREPLACE) == 0) return {};
  int error = errno;
  // File systems without an exclusive rename still refuse to link over an existing name.
  if (error == EINVAL || error == ENOSYS) {
    if (::linkat(dir, name_.c_str(), dir, id_.c_str(), 0) == 0) {
      ::unlinkat(dir, name_.c_str(), 0);
      return {};
    }
    error = errno;
  }
  StorageError failure = directory_.Error("rename", id_, error);
  if (error == EEXIST) failure.kind = StorageErrorKind::kExists;
  return std::unexpected(std::move(failure));
}

StorageError DirectoryWriter::Fail(StorageError error) {
  Abort();
  return error;
}

void DirectoryWriter::Abort() {
  if (state_ != State::kOpen) return;
  state_ = State::kDiscarded;
  fd_.Close();
  // A failed removal leaves the entry to the sweep, which may take it once it is released.
  ::unlinkat(directory_.fd.Get(), name_.c_str(), 0);
  directory_.uploads.Release(name_);
  RemoveClaimFile();
}

void DirectoryWriter::RemoveClaimFile() {
  if (claimFile_.empty()) return;
  directory_.RemoveClaimFile(id_);
  directory_.uploads.Release(std::exchange(claimFile_, {}));
}

}  // namespace korvel::server
