// The directory store: one regular file per drop directly inside the storage directory, named
// by the drop ID and holding the uploaded bytes. A drop exists exactly as long as its file;
// the file's modification time is the drop's age.
//
// Uploads are written to entries named ".upload-" and 16 hex digits (never drop-ID shaped)
// and renamed to the drop ID when published; with durable writes the file and the directory
// are flushed first, so a published drop survives a power loss. A Take opens the drop and
// claims it by unlinking it: the unlink that succeeds wins, so of concurrent Takes and sweeps
// exactly one has the drop. Entries that are not drop-ID shaped are never served or swept,
// apart from the store's own unfinished uploads.
//
// A drop's claim hash, revoke hash and lifetime are its notes (drop_notes.hpp): extended
// attributes of its file, or, on a file system without user attributes, note files beside it,
// which are there before the drop and go after it: with the drop's take or removal, or as
// leftovers (their drop gone) with the sweep and the start-up clean-up. Take reads the claim
// hash before the claim, Revoke the revoke hash; Stat's record leaves them empty (looking needs
// no token). A drop past its own expiry (its time plus its lifetime) is served to nobody. Usage
// counts the published drops' sizes once at opening and keeps the count since; it asks the device
// for its free space at most every `freeSpaceLookEvery` and in between takes the bytes stored since
// off what the device said, so the figure errs low, never high.
//
// One process per storage directory: RemoveLeftovers takes every unfinished upload it did not
// start itself for a leftover. Thread-safe: see storage.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/store/directory/open_directory.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

struct DirectoryStoreOptions {
  // Flush each drop and the directory before Publish returns. Off trades crash safety for
  // speed, for storage on tmpfs or where losing recent drops is acceptable.
  bool durableWrites = true;
  // How long the device's free space, once asked, is taken as known.
  std::chrono::nanoseconds freeSpaceLookEvery = std::chrono::milliseconds(100);
  // Keep a drop's notes in note files rather than user attributes; unset: only where the file
  // system keeps no user attributes, as a try at opening tells.
  std::optional<bool> noteFiles = std::nullopt;
};

class DirectoryStore final : public DropStore {
 public:
  // Opens the storage directory at `path` and holds it open for the store's life. kUnavailable
  // when it cannot be opened as a directory.
  static StorageResult<std::unique_ptr<DirectoryStore>> Open(const std::string& path,
                                                             DirectoryStoreOptions options = {});

  StorageResult<std::unique_ptr<DropWriter>> Create(std::string_view id,
                                                    const DropAttributes& attributes) override;
  StorageResult<std::unique_ptr<DropReader>> Take(std::string_view id,
                                                  const ClaimCheck& check) override;
  // Claims the drop as Take does, once its revoke hash matched.
  StorageResult<void> Revoke(std::string_view id, std::string_view presentedHash) override;
  StorageResult<DropMetadata> Stat(std::string_view id) override;
  // Stat, and the drop's first byte read through a descriptor of its own.
  StorageResult<DropMetadata> Peek(std::string_view id) override;
  StorageResult<StorageUsage> Usage(UsageWanted wanted) override;

  // Removes drop-ID entries whose modification time lies more than `retention` before `now`, and
  // drops past their own expiry, in the order the directory gives them (a file, or a directory if
  // empty; anything else that fails to go is reported with its error), with their note files;
  // unfinished uploads that old which no writer of this store holds; and note files whose drop
  // is gone. Memory does
  // not grow with the number of entries. Fails when the directory cannot be read, possibly
  // after removing some.
  StorageResult<void> Sweep(std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds retention, const SweepReport& report) override;

  // Drop-ID-shaped entries of the directory.
  StorageResult<std::uint64_t> Count() override;

  // For start-up: removes every unfinished upload that no writer of this store holds, whatever
  // its age, and every note file whose drop is gone, reporting each. Fails only when the
  // directory cannot be read.
  StorageResult<void> RemoveLeftovers(const SweepReport& report);

 private:
  DirectoryStore(base::UniqueFd directory, const std::string& path,
                 const DirectoryStoreOptions& options);

  // Removes `name` (of `size` bytes) and reports it, unless it vanished first.
  void Remove(const std::string& name, std::uint64_t size, bool unfinished,
              const SweepReport& report);
  // True for a note file that no writer holds and whose drop is gone.
  bool IsLeftoverNoteFile(const std::string& name) const;
  // True for a drop-ID entry whose status says it has a lifetime that has run out by `now`.
  bool PastItsLifetime(const std::string& name, const struct stat& info,
                       std::chrono::system_clock::time_point now) const;
  // Adds up the sizes of the drops in the directory.
  void CountStored();
  // The device's free space, looked at again when the last look is too old.
  StorageResult<std::uint64_t> FreeBytes(std::int64_t storedNow);

  OpenDirectory directory_;
  struct FreeSpaceLook {
    std::chrono::nanoseconds every;
    std::mutex mutex;
    std::chrono::steady_clock::time_point at;
    std::uint64_t freeBytes = 0;
    std::int64_t storedBytes = 0;  // the store's count at that look
    bool made = false;
  } freeSpace_;
};

}  // namespace korvel::server
