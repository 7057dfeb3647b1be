// A file that is written first and given its name only once it is complete: until Publish, no
// name in its directory shows any of it. Where the file system allows unnamed files (O_TMPFILE)
// it has no name at all while it is written, so a process killed half-way leaves nothing behind;
// elsewhere it is a hidden name (".korvel-" and random letters, ".part"), created exclusively and
// removed when the PendingFile goes unpublished.
//
// Writes are gathered into batches of kWriteBatch bytes, so a file written in small pieces costs
// few system calls; a failed write may therefore show only at the next Flush (or ReadBack, or
// Publish).
//
// Failures come back as the system's reason; callers add the file name. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/file_descriptor.hpp"

namespace korvel::base {

class PendingFile {
 public:
  // Creates the file in `directory`, mode 0644 before the umask.
  static std::expected<PendingFile, std::string> Create(const std::string& directory);

  PendingFile(PendingFile&&) noexcept = default;
  PendingFile& operator=(PendingFile&&) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  static constexpr std::size_t kWriteBatch = 256 * 1024;

  // Appends `bytes`.
  std::expected<void, std::string> Write(std::span<const std::uint8_t> bytes);
  // Writes out what Write holds back.
  std::expected<void, std::string> Flush();
  // Everything written so far, or an error once that is more than `limit` bytes.
  std::expected<Bytes, std::string> ReadBack(std::size_t limit);
  // What has been written, from its first byte, through a descriptor of its own.
  std::expected<UniqueFd, std::string> OpenForReading();
  // Empties the file, to be written anew.
  std::expected<void, std::string> Clear();
  std::uint64_t Size() const { return size_; }

  // Gives the file the name `name` in its directory, replacing a file or a symbolic link that
  // has it (the link itself, never where it points). Fails on a name that holds a NUL byte or a
  // slash. Whatever the outcome, the PendingFile is used up.
  std::expected<void, std::string> Publish(const std::string& name);

 private:
  PendingFile(UniqueFd directory, UniqueFd file, std::string hiddenName)
      : directory_(std::move(directory)),
        file_(std::move(file)),
        hiddenName_(std::move(hiddenName)) {}
  void Discard();

  UniqueFd directory_;
  UniqueFd file_;
  std::string hiddenName_;  // empty for an unnamed file
  std::uint64_t size_ = 0;  // written, held back included
  Bytes held_;              // written but not yet in the file
};

}  // namespace korvel::base
