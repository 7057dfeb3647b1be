// What a drop of the directory store carries beside its bytes: its claim hash, its revoke hash
// and the lifetime it was given, each a short value (a lifetime as decimal nanoseconds). Each is
// kept as a user attribute of the drop's file ("user.korvel.claim", ".revoke", ".lifetime") or,
// where the directory keeps note files instead, in a hidden file beside the drop (".claim-",
// ".revoke-" or ".lifetime-" and the drop ID, never drop-ID shaped), which is there before the
// drop and goes after it. A drop with a lifetime is kept read-only (kLifetimeMode), so that its
// status alone tells whether there is a lifetime to read: the sweep and Stat read one only then,
// and drops without cost what they did before notes other than the claim existed.
//
// Reading fails (kIo) only when the attribute or the file is there but cannot be read.
// Thread-safe.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "server/store/directory/open_directory.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

enum class DropNote { kClaim, kRevoke, kLifetime };
inline constexpr std::array kDropNotes = {DropNote::kClaim, DropNote::kRevoke, DropNote::kLifetime};

// The permission bits of a drop that has a lifetime; every other drop is 0600.
inline constexpr mode_t kLifetimeMode = 0400;

const char* NoteAttribute(DropNote note);
std::string NoteFileName(DropNote note, std::string_view id);
// The drop ID whose note file `name` is, or empty when it is none.
std::string_view NoteFileOwner(std::string_view name);

// The note on the drop `id`, open as `fd`: from its attribute, or from its note file where the
// directory keeps those. Empty when it has none; more than 64 bytes comes back as 65, which no
// hash matches.
StorageResult<std::string> ReadNote(const OpenDirectory& directory, DropNote note,
                                    std::string_view id, int fd);

std::string LifetimeText(std::chrono::nanoseconds lifetime);
// A lifetime that cannot be read is taken as zero: a note gone wrong never keeps a drop longer.
// Capped at a hundred years.
std::chrono::nanoseconds LifetimeOf(std::string_view text);

inline bool HasLifetime(const struct stat& info) { return (info.st_mode & 0777) == kLifetimeMode; }

// The drop's record with its own expiry read in, for a drop open as `fd` whose status is `info`.
StorageResult<DropMetadata> RecordOf(const OpenDirectory& directory, std::string_view id, int fd,
                                     const struct stat& info);

}  // namespace korvel::server
