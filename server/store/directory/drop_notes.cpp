/*
 * Names, reads and parses the notes kept beside a drop. One table gives both the attribute name
 * and the file prefix of a note, so the two ways of keeping it stay in step. ReadNote picks the
 * way from the directory's noteFiles flag, and both readers answer alike for a missing or overlong
 * note, so callers need not know which is in use. RecordOf builds on this: it takes the file's
 * status first, reads the lifetime note where the mode calls for one, and turns its text into an
 * expiry.
 */
#include "server/store/directory/drop_notes.hpp"

#include <fcntl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/file_descriptor.hpp"
#include "server/store/drop_id.hpp"

namespace korvel::server {
namespace {

// Anything longer than a hash is not one of ours; one byte more than this says so.
constexpr std::size_t kNoteLimit = 64;

// 878,400 hours, about 3.16e18 nanoseconds, which fits in a signed 64-bit count (at most about
// 9.22e18).
constexpr std::chrono::nanoseconds kLongestLifetime = std::chrono::hours(24 * 366 * 100);

struct NoteNames {
  const char* attribute;
  std::string_view file;  // the note file's prefix, between its dot and the dash
};

// In the order of DropNote.
constexpr std::array<NoteNames, kDropNotes.size()> kNoteNames = {{
    {"user.korvel.claim", "claim"},
    {"user.korvel.revoke", "revoke"},
    {"user.korvel.lifetime", "lifetime"},
}};

// The enum value is the index, so a note added to or moved in DropNote needs the same change in
// kNoteNames.
const NoteNames& NamesOf(DropNote note) { return kNoteNames[static_cast<std::size_t>(note)]; }

StorageResult<std::string> AttributeNote(const OpenDirectory& directory, DropNote note,
                                         std::string_view id, int fd) {
  // With a 64-byte buffer the kernel refuses a longer value with ERANGE instead of cutting it
  // short, so an overlong note cannot pass for a valid one.
  std::string value(kNoteLimit, '\0');
  const ssize_t size = ::fgetxattr(fd, NoteAttribute(note), value.data(), value.size());
  if (size >= 0) {
    value.resize(static_cast<std::size_t>(size));
    return value;
  }
  if (errno == ENODATA || errno == ENOTSUP) return std::string();
  // Overlong is an answer, not a failure: 65 NUL bytes, the length FileNote also gives for such a
  // note.
  if (errno == ERANGE) return std::string(kNoteLimit + 1, '\0');
  return std::unexpected(directory.Error("getxattr", id, errno));
}

StorageResult<std::string> FileNote(const OpenDirectory& directory, DropNote note,
                                    std::string_view id) {
  const std::string name = NoteFileName(note, id);
  // O_NOFOLLOW refuses a symbolic link under the note's name, and O_NONBLOCK keeps a FIFO there
  // from blocking the open.
  base::UniqueFd fd(
      ::openat(directory.fd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsOpen()) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(directory.Error("open", name, errno));
  }
  // Room for one byte past the limit: a 64-byte note comes back as 64 bytes, while a longer file
  // stops at 65 without being read to its end.
  std::string value(kNoteLimit + 1, '\0');
  std::size_t filled = 0;
  while (filled < value.size()) {
    const auto got =
        base::ReadSome(fd.Get(), std::as_writable_bytes(std::span(value)).subspan(filled));
    if (!got) return std::unexpected(directory.Error("read", name, got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  value.resize(filled);
  return value;
}

}  // namespace

const char* NoteAttribute(DropNote note) { return NamesOf(note).attribute; }

std::string NoteFileName(DropNote note, std::string_view id) {
  std::string name(".");
  name += NamesOf(note).file;
  name += '-';
  name += id;
  return name;
}

std::string_view NoteFileOwner(std::string_view name) {
  for (const DropNote note : kDropNotes) {
    const std::string_view kind = NamesOf(note).file;
    // The length test comes first, as it keeps the index of the dash in range and asks for at
    // least one character of ID: ".claim-" has 7 characters, 5 + 2, and is turned down.
    if (name.size() > kind.size() + 2 && name[0] == '.' && name.substr(1, kind.size()) == kind &&
        name[kind.size() + 1] == '-') {
      const std::string_view id = name.substr(kind.size() + 2);
      return IsDropId(id) ? id : std::string_view{};
    }
  }
  return {};
}

StorageResult<std::string> ReadNote(const OpenDirectory& directory, DropNote note,
                                    std::string_view id, int fd) {
  return directory.noteFiles ? FileNote(directory, note, id)
                             : AttributeNote(directory, note, id, fd);
}

std::string LifetimeText(std::chrono::nanoseconds lifetime) {
  return std::to_string(lifetime.count());
}

std::chrono::nanoseconds LifetimeOf(std::string_view text) {
  std::int64_t nanos = 0;
  // The whole text must be a number: "60s" stops at the "s", and "-5" is negative, so both give
  // zero, as does an empty text.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), nanos);
  if (error != std::errc() || end != text.data() + text.size() || nanos < 0) return {};
  // Far beyond any retention, and near enough that adding it to a time cannot overflow.
  return std::min(std::chrono::nanoseconds{nanos}, kLongestLifetime);
}

StorageResult<DropMetadata> RecordOf(const OpenDirectory& directory, std::string_view id, int fd,
                                     const struct stat& info) {
  DropMetadata metadata = MetadataOf(info);
  if (!HasLifetime(info)) return metadata;
  const auto lifetime = ReadNote(directory, DropNote::kLifetime, id, fd);
  if (!lifetime) return std::unexpected(lifetime.error());
  // Read-only without a note: made so by hand, not given a lifetime.
  if (lifetime->empty()) return metadata;
  // "3600000000000" makes the drop expire one hour after its creation; text that does not parse
  // makes it expire at its creation time.
  const auto kept =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(LifetimeOf(*lifetime));
  metadata.expires = metadata.created + kept;
  return metadata;
}

}  // namespace korvel::server
