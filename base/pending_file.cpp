/*
 * Collects written bytes in a file that has no visible name and gives it one at the end. Create
 * prefers an unnamed file and falls back to a hidden name; Publish links an unnamed file to a
 * hidden name first, so both kinds finish with the same rename. Small writes gather in held_, and
 * whatever reads or publishes the file flushes them first. Discard is the common end for the
 * destructor, assignment and Publish.
 */
#include "base/pending_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/hidden_name.hpp"

namespace korvel::base {

namespace {

constexpr mode_t kMode = 0644;

std::unexpected<std::string> SystemError(int error) {
  return std::unexpected(std::string(std::strerror(error)));
}

// Creates a hidden name in `directory` that did not exist; the name goes to `name`.
UniqueFd CreateHidden(int directory, int flags, std::string& name) {
  for (int attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
    name = HiddenName();
    UniqueFd file(::openat(directory, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, kMode));
    // Only a name already taken is worth another try; for other errors the caller reads errno.
    if (file.IsOpen() || errno != EEXIST) {
      return file;
    }
  }
  errno = EEXIST;
  return UniqueFd();
}

}  // namespace

std::expected<PendingFile, std::string> PendingFile::Create(const std::string& directory) {
  UniqueFd dir(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.IsOpen()) {
    return SystemError(errno);
  }
  // Readable as well as writable, because ReadBack uses this same descriptor.
  constexpr int kFlags = O_RDWR | O_CLOEXEC;
  UniqueFd file(::openat(dir.Get(), ".", O_TMPFILE | kFlags, kMode));
  if (file.IsOpen()) {
    return PendingFile(std::move(dir), std::move(file), "");
  }
  // EOPNOTSUPP, or EISDIR from kernels that predate unnamed files: give it a hidden name.
  if (errno != EOPNOTSUPP && errno != EISDIR) {
    return SystemError(errno);
  }
  std::string name;
  file = CreateHidden(dir.Get(), kFlags, name);
  if (!file.IsOpen()) {
    return SystemError(errno);
  }
  return PendingFile(std::move(dir), std::move(file), std::move(name));
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is dropped first, while its directory and hidden name are still known.
    Discard();
    directory_ = std::move(other.directory_);
    file_ = std::move(other.file_);
    hiddenName_ = std::move(other.hiddenName_);
    // A moved-from string may keep some contents; empty means that `other` has no name to remove.
    other.hiddenName_.clear();
    size_ = other.size_;
    held_ = std::move(other.held_);
  }
  return *this;
}

PendingFile::~PendingFile() { Discard(); }

void PendingFile::Discard() {
  // An unnamed file is gone once its last descriptor closes. A hidden one has to be unlinked,
  // which needs directory_, so that closes last.
  static_cast<void>(file_.Close());
  if (directory_.IsOpen() && !hiddenName_.empty()) {
    ::unlinkat(directory_.Get(), hiddenName_.c_str(), 0);
  }
  hiddenName_.clear();
  static_cast<void>(directory_.Close());
}

std::expected<void, std::string> PendingFile::Write(std::span<const std::uint8_t> bytes) {
  if (!file_.IsOpen()) {
    return SystemError(EBADF);
  }
  // If the held bytes are ten short of a batch, a piece of ten still fits and one of eleven
  // flushes first. A piece of a whole batch also flushes whatever is held, so the direct write
  // below cannot overtake earlier bytes.
  if (held_.size() + bytes.size() > kWriteBatch) {
    if (auto flushed = Flush(); !flushed) return flushed;
  }
  if (bytes.size() >= kWriteBatch) {
    if (const auto written = WriteAll(file_.Get(), std::as_bytes(bytes)); !written) {
      return SystemError(written.error());
    }
  } else {
    if (held_.capacity() < kWriteBatch) held_.reserve(kWriteBatch);
    held_.insert(held_.end(), bytes.begin(), bytes.end());
  }
  // Counts held bytes too, so size_ may run ahead of what is in the file. A failed write returns
  // before this.
  size_ += bytes.size();
  return {};
}

std::expected<void, std::string> PendingFile::Flush() {
  if (held_.empty()) return {};
  const auto written = WriteAll(file_.Get(), std::as_bytes(std::span(held_)));
  // Cleared even on failure: part of the batch may be in the file already, and a second flush
  // would write that part twice.
  held_.clear();
  if (!written) return SystemError(written.error());
  return {};
}

std::expected<Bytes, std::string> PendingFile::ReadBack(std::size_t limit) {
  // Refused before anything is flushed or allocated; a size equal to the limit passes.
  if (size_ > limit) {
    return SystemError(EFBIG);
  }
  if (auto flushed = Flush(); !flushed) return std::unexpected(flushed.error());
  Bytes data(static_cast<std::size_t>(size_));
  for (std::size_t filled = 0; filled < data.size();) {
    // pread leaves the file offset alone, so later writes still go on at the end.
    const ssize_t got = ::pread(file_.Get(), data.data() + filled, data.size() - filled,
                                static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      // An end before size_ bytes means the file is shorter than what was written; read gives no
      // errno for that, so EIO stands in.
      return SystemError(got < 0 ? errno : EIO);
    }
    filled += static_cast<std::size_t>(got);
  }
  return data;
}

std::expected<UniqueFd, std::string> PendingFile::OpenForReading() {
  // The reader sees the file only, not held_, so the held bytes have to go out first.
  if (auto flushed = Flush(); !flushed) return std::unexpected(flushed.error());
  // Opened anew rather than duplicated, so that the reader has an offset of its own.
  const std::string path = "/proc/self/fd/" + std::to_string(file_.Get());
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader.IsOpen()) {
    return SystemError(errno);
  }
  return reader;
}

std::expected<void, std::string> PendingFile::Clear() {
  held_.clear();
  // Truncating does not move the offset. Without the seek, the next write would land at the old
  // position and leave a gap of zeros before it.
  if (::ftruncate(file_.Get(), 0) != 0 || ::lseek(file_.Get(), 0, SEEK_SET) != 0) {
    return SystemError(errno);
  }
  size_ = 0;
  return {};
}

std::expected<void, std::string> PendingFile::Publish(const std::string& name) {
  // Discards on every return, so a failure removes the hidden file and a success only closes what
  // is left.
  struct UsedUp {
    PendingFile& file;
    ~UsedUp() { file.Discard(); }
  } usedUp{*this};
  if (!IsEntryName(name)) {
    return SystemError(EINVAL);
  }
  if (!file_.IsOpen()) {
    return SystemError(EBADF);
  }
  if (auto flushed = Flush(); !flushed) return flushed;
  if (hiddenName_.empty()) {
    // An unnamed file can only be linked to a name that is free: link it to a hidden one, which
    // the rename below then moves over whatever has the real name.
    const std::string path = "/proc/self/fd/" + std::to_string(file_.Get());
    std::string hidden;
    for (int attempt = 0; attempt < kHiddenNameAttempts && hidden.empty(); ++attempt) {
      std::string candidate = HiddenName();
      // The /proc entry is a symbolic link, and AT_SYMLINK_FOLLOW links the file behind it
      // instead. This needs file_ open, so the close comes later.
      if (::linkat(AT_FDCWD, path.c_str(), directory_.Get(), candidate.c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
        hidden = std::move(candidate);
      } else if (errno != EEXIST) {
        return SystemError(errno);
      }
    }
    if (hidden.empty()) {
      return SystemError(EEXIST);
    }
    // Recorded at once, so that Discard unlinks the name if the close or the rename fails.
    hiddenName_ = std::move(hidden);
  }
  // A late write error shows up when the file is closed.
  if (const int error = file_.Close(); error != 0) {
    return SystemError(error);
  }
  // The rename replaces an existing file in one step; a reader of that name finds the old file or
  // the complete new one.
  if (::renameat(directory_.Get(), hiddenName_.c_str(), directory_.Get(), name.c_str()) != 0) {
    return SystemError(errno);
  }
  // The file has left its hidden name, so Discard must have nothing to unlink.
  hiddenName_.clear();
  return {};
}

}  // namespace korvel::base
