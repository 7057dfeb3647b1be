// What the parts of the directory store share: the storage directory, held open so that every
// operation is relative to it (a renamed or replaced path cannot redirect one), the uploads in
// flight, and how file failures become StorageErrors.
//
// Thread-safe once built; not copyable.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <semaphore>
#include <string>
#include <string_view>

#include "base/file_descriptor.hpp"
#include "server/store/directory/upload_names.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

// Durable publishes flushing at once. The journal commits concurrent flushes together, so more
// only contend: on an ext4 disk, 64 writers each flushing and renaming 1 KiB files managed a
// quarter of what 16 did (1,100 against 3,300 to 5,700 per second).
inline constexpr std::ptrdiff_t kFlushesAtOnce = 16;

struct OpenDirectory {
  base::UniqueFd fd;
  std::string path;  // as configured; only for messages, never opened again
  bool durable = true;
  // A drop's notes are kept in note files (see drop_notes.hpp) instead of user attributes, which
  // the file system does not keep.
  bool noteFiles = false;
  UploadNames uploads;
  // Turns at a durable publish's flushes; see kFlushesAtOnce.
  std::counting_semaphore<kFlushesAtOnce> flushTurns{kFlushesAtOnce};
  // Bytes of the published drops: counted once at opening, then kept by every publish, take and
  // removal. Signed, since a file that changed size under us may make it drift below zero.
  std::atomic<std::int64_t> storedBytes{0};

  void AddStored(std::uint64_t size) {
    storedBytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  }
  void RemoveStored(std::uint64_t size) {
    storedBytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  }

  // Removes the note files of the drop `id` where the directory keeps note files; one that
  // stays (a failure, a crash) is a leftover for the sweep.
  void RemoveNoteFiles(std::string_view id) const;

  // "<operation> <path>/<name>: <cause>"; an empty name stands for the directory itself.
  StorageError Error(StorageErrorKind kind, std::string_view operation, std::string_view name,
                     std::string_view cause) const;
  // The same for a failed call's errno: kNoSpace for a full device or quota, kIo otherwise.
  StorageError Error(std::string_view operation, std::string_view name, int error) const;
};

// A drop's record from its file's status: the modification time is its creation time.
DropMetadata MetadataOf(const struct stat& info);

// now - then, saturated at the ends of the range.
std::chrono::nanoseconds Age(std::chrono::system_clock::time_point now, const timespec& then);

}  // namespace korvel::server
