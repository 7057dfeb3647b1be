/*
 * Serves, claims and revokes drops kept as files, working relative to the one directory descriptor
 * opened at the start. Take, Revoke and Peek go through OpenDrop, which yields a descriptor and
 * the record; Take and Revoke then read the note they need, check the token and end in Claim,
 * whose unlink decides between rivals. The reader streams from the descriptor opened before the
 * unlink, so the bytes stay reachable once the name is gone. Usage combines the running count in
 * directory_ with a cached look at the device, kept under freeSpace_.mutex.
 */
#include "server/store/directory/directory_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_descriptor.hpp"
#include "server/store/claim_token_check.hpp"
#include "server/store/directory/directory_writer.hpp"
#include "server/store/drop_id.hpp"

namespace korvel::server {
namespace {

StorageError NotFound() { return {StorageErrorKind::kNotFound, "no such drop"}; }

StorageError NotAFile(const OpenDirectory& directory, std::string_view id) {
  return directory.Error(StorageErrorKind::kIo, "open", id, "not a regular file");
}

// A drop's file, open for reading, and its record (without the claim hash).
struct OpenedDrop {
  base::UniqueFd fd;
  DropMetadata metadata;
};

// Links are not followed and nothing but a regular file is served, so a name in the directory
// can never lead elsewhere. A drop past its own expiry is not found: the sweep removes it.
StorageResult<OpenedDrop> OpenDrop(const OpenDirectory& directory, const std::string& name) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the type check below then
  // turns it away. With O_NOFOLLOW a symbolic link fails to open and is reported as an error, not
  // as a missing drop.
  base::UniqueFd fd(
      ::openat(directory.fd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsOpen()) {
    if (errno == ENOENT) return std::unexpected(NotFound());
    return std::unexpected(directory.Error("open", name, errno));
  }
  struct stat info {};
  // The status comes from the open descriptor, so type and size belong to the very file that is
  // read later, whatever happens to the name.
  if (::fstat(fd.Get(), &info) != 0) return std::unexpected(directory.Error("stat", name, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(NotAFile(directory, name));
  auto metadata = RecordOf(directory, name, fd.Get(), info);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (PastOwnExpiry(*metadata, std::chrono::system_clock::now())) {
    return std::unexpected(NotFound());
  }
  return OpenedDrop{std::move(fd), std::move(*metadata)};
}

// The claim: of everyone who opened the drop's file, only the one whose unlink succeeds has it.
StorageResult<void> Claim(OpenDirectory& directory, const std::string& name, std::uint64_t size) {
  if (::unlinkat(directory.fd.Get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return std::unexpected(NotFound());
    // A drop that cannot be burnt is not handed out: it would be served again.
    return std::unexpected(directory.Error("unlink", name, errno));
  }
  // Reached by the winner of the unlink alone, so a size is not subtracted twice. The notes go
  // last: a process that ends in between leaves a note without a drop, not a drop without its
  // claim hash.
  directory.RemoveStored(size);
  directory.RemoveNoteFiles(name);
  return {};
}

// Streams a claimed drop from its open, already unlinked file.
class DirectoryReader final : public DropReader {
 public:
  DirectoryReader(const OpenDirectory& directory, std::string id, base::UniqueFd fd,
                  DropMetadata metadata)
      : directory_(directory),
        id_(std::move(id)),
        fd_(std::move(fd)),
        metadata_(std::move(metadata)) {}

  const DropMetadata& Metadata() const override { return metadata_; }

  StorageResult<std::size_t> Read(std::span<char> into) override {
    // offset_ cannot pass the size, as each read is capped by what is left: with size 10 and
    // offset_ 8, a 4096-byte buffer asks for 2 bytes. A result of 0 means the end, or an empty
    // buffer.
    const std::uint64_t left = metadata_.size - offset_;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left));
    if (want == 0) return 0;
    const auto got = base::ReadSome(fd_.Get(), std::as_writable_bytes(into.first(want)));
    if (!got) return std::unexpected(directory_.Error("read", id_, got.error()));
    // A file that shrank under us cannot give the size we announced.
    if (*got == 0) {
      return std::unexpected(
          directory_.Error(StorageErrorKind::kIo, "read", id_, "the drop ended early"));
    }
    offset_ += *got;
    return *got;
  }

  FileRange File() const override { return {fd_.Get(), 0}; }

 private:
  // A reference into the store, so a reader must not outlive the store it came from.
  const OpenDirectory& directory_;
  std::string id_;
  base::UniqueFd fd_;
  DropMetadata metadata_;
  std::uint64_t offset_ = 0;
};

}  // namespace

StorageResult<std::unique_ptr<DirectoryStore>> DirectoryStore::Open(const std::string& path,
                                                                    DirectoryStoreOptions options) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.IsOpen()) {
    return std::unexpected(
        StorageError{StorageErrorKind::kUnavailable,
                     "open " + path + ": " + std::generic_category().message(errno)});
  }
  return std::unique_ptr<DirectoryStore>(new DirectoryStore(std::move(fd), path, options));
}

DirectoryStore::DirectoryStore(base::UniqueFd directory, const std::string& path,
                               const DirectoryStoreOptions& options) {
  directory_.fd = std::move(directory);
  directory_.path = path;
  directory_.durable = options.durableWrites;
  // The probe works on directory_, so the descriptor has to be set first. The argument of value_or
  // is evaluated even when the option is given, so the probe runs either way.
  directory_.noteFiles = options.noteFiles.value_or(!KeepsClaimAttributes(directory_));
  freeSpace_.every = options.freeSpaceLookEvery;
  CountStored();
}

StorageResult<StorageUsage> DirectoryStore::Usage(UsageWanted wanted) {
  const std::int64_t stored = directory_.storedBytes.load();
  StorageUsage usage;
  // A count below zero is reported as 0; the cast alone would turn it into a huge figure.
  usage.storedBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(stored, 0));
  if (!wanted.freeBytes) return usage;
  auto free = FreeBytes(stored);
  if (!free) return std::unexpected(std::move(free.error()));
  usage.freeBytes = *free;
  return usage;
}

StorageResult<std::uint64_t> DirectoryStore::FreeBytes(std::int64_t storedNow) {
  const std::scoped_lock lock(freeSpace_.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!freeSpace_.made || now - freeSpace_.at >= freeSpace_.every) {
    struct statvfs space {};
    if (::fstatvfs(directory_.fd.Get(), &space) != 0) {
      return std::unexpected(directory_.Error("statvfs", "", errno));
    }
    freeSpace_.at = now;
    // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize,
    // not f_bsize.
    freeSpace_.freeBytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    freeSpace_.storedBytes = storedNow;
    freeSpace_.made = true;
  }
  // Drops removed since are not given back until the next look.
  const auto added =
      static_cast<std::uint64_t>(std::max<std::int64_t>(storedNow - freeSpace_.storedBytes, 0));
  // If the look found 1000 bytes free at 300 stored and 450 are stored now, 150 come off and 850
  // are reported. The min stops at 0 when more was added than was free.
  return freeSpace_.freeBytes - std::min(added, freeSpace_.freeBytes);
}

StorageResult<std::unique_ptr<DropWriter>> DirectoryStore::Create(
    std::string_view id, const DropAttributes& attributes) {
  if (!IsDropId(id)) {
    return std::unexpected(StorageError{StorageErrorKind::kInvalidId, "not a drop ID"});
  }
  return DirectoryWriter::Start(directory_, std::string(id), attributes);
}

StorageResult<std::unique_ptr<DropReader>> DirectoryStore::Take(std::string_view id,
                                                                const ClaimCheck& check) {
  // A name that is not drop-ID shaped, such as "../x" or an unfinished upload's, is turned away
  // before any system call and looks like a missing drop.
  if (!IsDropId(id)) return std::unexpected(NotFound());
  const std::string name(id);
  auto opened = OpenDrop(directory_, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& [fd, metadata] = *opened;
  // OpenDrop leaves the claim hash out, so it is read here, ahead of the check. A failed read has
  // to end the Take: an empty hash would mean that anyone may have the drop.
  auto claimHash = ReadNote(directory_, DropNote::kClaim, name, fd.Get());
  if (!claimHash) return std::unexpected(std::move(claimHash.error()));
  metadata.claimHash = std::move(*claimHash);
  if (check && !check(metadata)) {
    return std::unexpected(StorageError{StorageErrorKind::kRefused, "claim refused"});
  }
  if (auto claimed = Claim(directory_, name, metadata.size); !claimed) {
    return std::unexpected(std::move(claimed.error()));
  }
  return std::make_unique<DirectoryReader>(directory_, name, std::move(fd), std::move(metadata));
}

StorageResult<DropMetadata> DirectoryStore::Stat(std::string_view id) {
  if (!IsDropId(id)) return std::unexpected(NotFound());
  const std::string name(id);
  struct stat info {};
  if (::fstatat(directory_.fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::unexpected(NotFound());
    return std::unexpected(directory_.Error("stat", name, errno));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(NotAFile(directory_, name));
  // Only a drop with a lifetime has more to read than its status.
  if (HasLifetime(info)) {
    // The file may have gone or been replaced since the status was taken, so OpenDrop looks up the
    // name again and judges type and expiry afresh.
    auto opened = OpenDrop(directory_, name);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::move(opened->metadata);
  }
  return MetadataOf(info);
}

StorageResult<void> DirectoryStore::Revoke(std::string_view id, std::string_view presentedHash) {
  if (!IsDropId(id)) return std::unexpected(NotFound());
  const std::string name(id);
  auto opened = OpenDrop(directory_, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto revokeHash = ReadNote(directory_, DropNote::kRevoke, name, opened->fd.Get());
  if (!revokeHash) return std::unexpected(revokeHash.error());
  if (!RevokeHashMatches(*revokeHash, presentedHash)) {
    return std::unexpected(StorageError{StorageErrorKind::kRefused, "revoke refused"});
  }
  // A Take or sweep that unlinks first makes this answer kNotFound, although the token matched.
  return Claim(directory_, name, opened->metadata.size);
}

StorageResult<DropMetadata> DirectoryStore::Peek(std::string_view id) {
  if (!IsDropId(id)) return std::unexpected(NotFound());
  const std::string name(id);
  auto opened = OpenDrop(directory_, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  DropMetadata& metadata = opened->metadata;
  if (metadata.size == 0) return std::move(metadata);
  std::byte first{};
  const auto got = base::ReadSome(opened->fd.Get(), std::span(&first, 1));
  if (!got) return std::unexpected(directory_.Error("read", name, got.error()));
  // A file cut short since its status was read gives 0 bytes here; firstByte then stays unset and
  // the Peek still succeeds.
  if (*got == 1) metadata.firstByte = static_cast<std::uint8_t>(first);
  return std::move(metadata);
}

}  // namespace korvel::server
