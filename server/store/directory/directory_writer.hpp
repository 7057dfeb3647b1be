// The directory store's writer: the body goes into an unfinished-upload entry of the storage
// directory as it arrives, mode 0600; Publish flushes it (when the store is durable), renames it
// to the drop ID without ever replacing an entry, and flushes the directory. Any failure, and
// destruction before Publish, removes the entry. The drop's notes (drop_notes.hpp) ride on the
// entry as extended attributes from the start, so the rename publishes them with the bytes;
// where the directory keeps note files instead, they are written (and flushed) at the start, so
// they are there before the drop can be, and removed with the entry on any failure.
//
// Not thread-safe (one caller at a time); must not outlive its OpenDirectory.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_descriptor.hpp"
#include "server/store/directory/drop_notes.hpp"
#include "server/store/directory/open_directory.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

// Whether files in `directory` can carry the notes' attributes (some file systems keep no user
// attributes: tmpfs before Linux 6.6, ramfs, vfat). Tried on a file made for the purpose and
// removed; true when no file can be made there, so that the uploads themselves report what is
// wrong.
bool KeepsClaimAttributes(OpenDirectory& directory);

class DirectoryWriter final : public DropWriter {
 public:
  // Creates the entry for a drop that will be named `id`, carrying the notes `attributes` ask
  // for; kUnsupported when the file system keeps no user attributes.
  static StorageResult<std::unique_ptr<DropWriter>> Start(OpenDirectory& directory, std::string id,
                                                          const DropAttributes& attributes);

  ~DirectoryWriter() override { Abort(); }
  DirectoryWriter(const DirectoryWriter&) = delete;
  DirectoryWriter& operator=(const DirectoryWriter&) = delete;

  StorageResult<void> Write(std::span<const char> piece) override;
  StorageResult<DropMetadata> Publish() override;
  void Abort() override;

 private:
  enum class State { kOpen, kPublished, kDiscarded };

  DirectoryWriter(OpenDirectory& directory, std::string id, std::string name, base::UniqueFd fd);

  // Keeps each note `attributes` ask for, and a lifetime's read-only mode.
  StorageResult<void> MarkNotes(const DropAttributes& attributes);
  // Sets the note's attribute on the entry, or writes its note file; nothing for an empty value.
  StorageResult<void> Mark(DropNote note, std::string_view value);
  StorageResult<void> WriteNoteFile(DropNote note, std::string_view value);
  // Flushes, records and closes the entry, then renames it to the drop ID.
  StorageResult<DropMetadata> Finish();
  StorageResult<void> Rename();
  // Removes the note files of a drop that will not be published.
  void RemoveNoteFiles();
  // Discards the upload and hands back `error`.
  StorageError Fail(StorageError error);

  OpenDirectory& directory_;
  std::string id_;
  std::string name_;  // the entry's name until it is published
  base::UniqueFd fd_;
  std::string claimHash_;
  std::optional<std::chrono::nanoseconds> lifetime_;
  std::vector<std::string> noteFiles_;  // the note files written, until published
  State state_ = State::kOpen;
};

}  // namespace korvel::server
