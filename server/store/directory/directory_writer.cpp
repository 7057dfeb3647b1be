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

// Held from a durable publish's first flush to its last; nothing for a store without flushes.
class FlushTurn {
 public:
  explicit FlushTurn(OpenDirectory& directory)
      : turns_(directory.durable ? &directory.flushTurns : nullptr) {
    if (turns_ != nullptr) turns_->acquire();
  }
  ~FlushTurn() {
    if (turns_ != nullptr) turns_->release();
  }
  FlushTurn(const FlushTurn&) = delete;
  FlushTurn& operator=(const FlushTurn&) = delete;

 private:
  std::counting_semaphore<kFlushesAtOnce>* turns_;
};

}  // namespace

bool KeepsClaimAttributes(OpenDirectory& directory) {
  // An entry of our own upload names, so that a crash here leaves a leftover the clean-up knows.
  const std::string name = directory.uploads.Reserve();
  const base::UniqueFd probe(::openat(directory.fd.Get(), name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool keeps = true;
  if (probe.IsOpen()) {
    keeps = ::fsetxattr(probe.Get(), NoteAttribute(DropNote::kClaim), "", 0, 0) == 0 ||
            errno != ENOTSUP;
    ::unlinkat(directory.fd.Get(), name.c_str(), 0);
  }
  directory.uploads.Release(name);
  return keeps;
}

StorageResult<std::unique_ptr<DropWriter>> DirectoryWriter::Start(
    OpenDirectory& directory, std::string id, const DropAttributes& attributes) {
  for (int attempt = 1;; ++attempt) {
    std::string name = directory.uploads.Reserve();
    base::UniqueFd fd(::openat(directory.fd.Get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.IsOpen()) {
      std::unique_ptr<DirectoryWriter> writer(
          new DirectoryWriter(directory, std::move(id), std::move(name), std::move(fd)));
      if (auto marked = writer->MarkNotes(attributes); !marked) {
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

StorageResult<void> DirectoryWriter::MarkNotes(const DropAttributes& attributes) {
  if (auto marked = Mark(DropNote::kClaim, attributes.claimHash); !marked) return marked;
  claimHash_ = attributes.claimHash;
  if (auto marked = Mark(DropNote::kRevoke, attributes.revokeHash); !marked) return marked;
  if (!attributes.lifetime) return {};
  if (auto marked = Mark(DropNote::kLifetime, LifetimeText(*attributes.lifetime)); !marked) {
    return marked;
  }
  if (::fchmod(fd_.Get(), kLifetimeMode) != 0) {
    return std::unexpected(directory_.Error("chmod", name_, errno));
  }
  lifetime_ = attributes.lifetime;
  return {};
}

StorageResult<void> DirectoryWriter::Mark(DropNote note, std::string_view value) {
  if (value.empty()) return {};
  if (directory_.noteFiles) return WriteNoteFile(note, value);
  if (::fsetxattr(fd_.Get(), NoteAttribute(note), value.data(), value.size(), XATTR_CREATE) == 0) {
    return {};
  }
  const int error = errno;
  StorageError failure = directory_.Error("setxattr", name_, error);
  if (error == ENOTSUP) failure.kind = StorageErrorKind::kUnsupported;
  return std::unexpected(std::move(failure));
}

// A note file is held as in flight from before it exists until the drop is published, so that
// no sweep takes it for a leftover meanwhile.
StorageResult<void> DirectoryWriter::WriteNoteFile(DropNote note, std::string_view value) {
  const std::string name = NoteFileName(note, id_);
  directory_.uploads.Hold(name);
  base::UniqueFd fd(::openat(directory_.fd.Get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.IsOpen()) {
    const int error = errno;
    directory_.uploads.Release(name);
    return std::unexpected(directory_.Error("open", name, error));
  }
  noteFiles_.push_back(name);
  if (auto written = base::WriteAll(fd.Get(), std::as_bytes(std::span(value))); !written) {
    return std::unexpected(directory_.Error("write", name, written.error()));
  }
  if (directory_.durable && ::fdatasync(fd.Get()) != 0) {
    return std::unexpected(directory_.Error("fsync", name, errno));
  }
  if (const int error = fd.Close(); error != 0) {
    return std::unexpected(directory_.Error("close", name, error));
  }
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
  const FlushTurn turn(directory_);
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
    RemoveNoteFiles();
    return std::unexpected(directory_.Error("fsync", "", error));
  }
  // From here the note files live and go with the drop.
  for (const std::string& name : std::exchange(noteFiles_, {})) directory_.uploads.Release(name);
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
  if (lifetime_) {
    metadata.expires = metadata.created +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(*lifetime_);
  }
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
  RemoveNoteFiles();
}

void DirectoryWriter::RemoveNoteFiles() {
  if (noteFiles_.empty()) return;
  directory_.RemoveNoteFiles(id_);
  for (const std::string& name : std::exchange(noteFiles_, {})) directory_.uploads.Release(name);
}

}  // namespace korvel::server
