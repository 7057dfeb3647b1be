// The directory store's writer: the body goes into an unfinished-upload entry of the storage
// directory as it arrives, mode 0600; Publish flushes it (when the store is durable), renames it
// to the drop ID without ever replacing an entry, and flushes the directory. Any failure, and
// destruction before Publish, removes the entry. A claim hash rides on the entry as the extended
// attribute kClaimAttribute from the start, so the rename publishes it with the bytes; where
// the directory keeps claim files instead, the drop's claim file is written (and flushed) at the
// start, so it is there before the drop can be, and removed with the entry on any failure.
//
// Not thread-safe (one caller at a time); must not outlive its OpenDirectory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/file_descriptor.hpp"
#include "server/store/directory/open_directory.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

inline constexpr const char* kClaimAttribute = "user.korvel.claim";

// Whether files in `directory` can carry the claim attribute (some file systems keep no user
// attributes: tmpfs before Linux 6.6, ramfs, vfat). Tried on a file made for the purpose and
// removed; true when no file can be made there, so that the uploads themselves report what is
// wrong.
bool KeepsClaimAttributes(OpenDirectory& directory);

class DirectoryWriter final : public DropWriter {
 public:
  // Creates the entry for a drop that will be named `id`, carrying `claimHash` unless it is
  // empty; kUnsupported when the file system keeps no user attributes.
  static StorageResult<std::unique_ptr<DropWriter>> Start(OpenDirectory& directory, std::string id,
                                                          std::string_view claimHash);

  ~DirectoryWriter() override { Abort(); }
  DirectoryWriter(const DirectoryWriter&) = delete;
  DirectoryWriter& operator=(const DirectoryWriter&) = delete;

  StorageResult<void> Write(std::span<const char> piece) override;
  StorageResult<DropMetadata> Publish() override;
  void Abort() override;

 private:
  enum class State { kOpen, kPublished, kDiscarded };

  DirectoryWriter(OpenDirectory& directory, std::string id, std::string name, base::UniqueFd fd);

  // Sets the claim attribute on the entry, or writes the claim file; nothing for an empty hash.
  StorageResult<void> MarkClaim(std::string_view claimHash);
  StorageResult<void> WriteClaimFile(std::string_view claimHash);
  // Flushes, records and closes the entry, then renames it to the drop ID.
  StorageResult<DropMetadata> Finish();
  StorageResult<void> Rename();
  // Removes the claim file of a drop that will not be published.
  void RemoveClaimFile();
  // Discards the upload and hands back `error`.
  StorageError Fail(StorageError error);

  OpenDirectory& directory_;
  std::string id_;
  std::string name_;  // the entry's name until it is published
  base::UniqueFd fd_;
  std::string claimHash_;
  std::string claimFile_;  // the claim file's name, once written
  State state_ = State::kOpen;
};

}  // namespace korvel::server
