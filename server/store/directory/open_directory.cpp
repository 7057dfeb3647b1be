/*
 * Turns what the system reports about files into the store's own terms: errno values into
 * StorageErrors with a readable message, and file times into records and ages. Both time
 * conversions go through NanosOf, which clamps rather than wraps, so an absurd modification time
 * cannot flip an old file into a new one.
 */
#include "server/store/directory/open_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "server/store/directory/drop_notes.hpp"

namespace korvel::server {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Nanoseconds since the epoch, saturated.
std::int64_t NanosOf(const timespec& time) {
  std::int64_t nanos = 0;
  // The builtins return true on overflow; the sign of the seconds then tells which end of the
  // range was passed.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(time.tv_sec), kNanosPerSecond, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<std::int64_t>(time.tv_nsec), &nanos)) {
    return time.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
  }
  return nanos;
}

}  // namespace

StorageError OpenDirectory::Error(StorageErrorKind kind, std::string_view operation,
                                  std::string_view name, std::string_view cause) const {
  std::string message(operation);
  message += ' ';
  message += path;
  // With path "/srv/drops", operation "open" and name "x" the message starts "open /srv/drops/x:
  // "; a path that already ends in a slash gets no second one.
  if (!name.empty()) {
    if (!path.ends_with('/')) message += '/';
    message += name;
  }
  message += ": ";
  message += cause;
  return {kind, std::move(message)};
}

StorageError OpenDirectory::Error(std::string_view operation, std::string_view name,
                                  int error) const {
  const bool full = error == ENOSPC || error == EDQUOT || error == EFBIG;
  return Error(full ? StorageErrorKind::kNoSpace : StorageErrorKind::kIo, operation, name,
               std::generic_category().message(error));
}

void OpenDirectory::RemoveNoteFiles(std::string_view id) const {
  if (!noteFiles) return;
  // Tries the name of each kind without looking which exist, so a missing file is expected and the
  // results are ignored.
  for (const DropNote note : kDropNotes) ::unlinkat(fd.Get(), NoteFileName(note, id).c_str(), 0);
}

DropMetadata MetadataOf(const struct stat& info) {
  const auto since = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      nanoseconds{NanosOf(info.st_mtim)});
  return {
      static_cast<std::uint64_t>(info.st_size), std::chrono::system_clock::time_point{since}, {}};
}

nanoseconds Age(std::chrono::system_clock::time_point now, const timespec& then) {
  const std::int64_t nowNanos =
      std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t thenNanos = NanosOf(then);
  std::int64_t age = 0;
  // The difference overflows only when the two signs differ. A negative `then` means the file is
  // too old to express, so its age becomes the maximum; otherwise `now` is the negative one and
  // the age becomes the minimum.
  if (__builtin_sub_overflow(nowNanos, thenNanos, &age)) {
    return thenNanos < 0 ? nanoseconds::max() : nanoseconds::min();
  }
  return nanoseconds{age};
}

}  // namespace korvel::server
