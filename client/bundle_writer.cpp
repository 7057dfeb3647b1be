#include "client/bundle_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/bytes.hpp"
#include "base/file_descriptor.hpp"
#include "client/bundle_names.hpp"
#include "client/payload.hpp"
#include "client/text_escape.hpp"
#include "client/utf8_locale.hpp"

namespace korvel::client {

namespace {

namespace fs = std::filesystem;

// File bytes read per step of the tar: the size of a chunk, so a step fills about one.
constexpr std::size_t kFilePiece = 64 * 1024;

std::string Shown(const std::string& path) { return EscapeControls(path); }

// ---- The walk ----------------------------------------------------------------------------------

struct Walker {
  std::vector<BundleEntry> entries;
  std::uint64_t files = 0;

  // Adds `path` as `name`, and a directory's contents below it. `follow` for a path the user gave.
  std::expected<void, std::string> Add(const std::string& path, const std::string& name,
                                       bool follow) {
    struct stat info {};
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
      return std::unexpected("File not found: " + Shown(path) + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
      return std::unexpected("Not a regular file or directory: " + Shown(path));
    }
    if (!name.empty()) {
      if (auto refused = RefusedEntryPath(name)) {
        return std::unexpected("Name refused in a bundle: " + Shown(path) + " (" +
                               std::string(*refused) + ")");
      }
      const bool directory = S_ISDIR(info.st_mode);
      entries.push_back({path, name, directory,
                         directory ? 0 : static_cast<std::uint64_t>(info.st_size),
                         static_cast<std::uint32_t>(info.st_mode & 0777), info.st_mtime});
      files += directory ? 0 : 1;
    }
    return S_ISDIR(info.st_mode) ? AddContents(path, name) : std::expected<void, std::string>{};
  }

  // In name order, so the same folder always makes the same tar.
  std::expected<void, std::string> AddContents(const std::string& path, const std::string& name) {
    std::vector<std::string> children;
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      children.push_back(it->path().filename().string());
    }
    if (error) {
      return std::unexpected("Could not read file: " + Shown(path) + ": " + error.message());
    }
    std::sort(children.begin(), children.end());
    for (const std::string& child : children) {
      const std::string childPath = (fs::path(path) / child).string();
      if (auto added = Add(childPath, name.empty() ? child : name + "/" + child, false); !added) {
        return added;
      }
    }
    return {};
  }
};

// The name a directory the user gave goes by: "." and "dir/.." name the directories they are.
std::string NameOf(const std::string& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  const std::string name = error ? BaseName(path) : BaseName(resolved.string());
  return name == "/" || name.empty() ? "files" : name;
}

// ---- The tar -----------------------------------------------------------------------------------

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using TarWriter = std::unique_ptr<archive, ArchiveFree>;

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string ArchiveMessage(archive* a) {
  const char* message = archive_error_string(a);
  return message != nullptr ? message : "the archive library failed";
}

// A pax writer that hands every byte to `write` as it is made, unblocked and unpadded, so the
// tar is exactly the bytes of its entries and its end.
std::expected<TarWriter, std::string> OpenTarWriter(void* client, archive_write_callback* write) {
  TarWriter a(archive_write_new());
  if (!a) {
    return std::unexpected(std::string("the archive library cannot start"));
  }
  if (archive_write_set_format_pax(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open(a.get(), client, nullptr, write, nullptr) != ARCHIVE_OK) {
    return std::unexpected(ArchiveMessage(a.get()));
  }
  return a;
}

// The header of `entry`: no owner's name or number goes into it.
std::expected<void, std::string> WriteHeader(archive* a, const BundleEntry& entry) {
  const std::unique_ptr<archive_entry, EntryFree> header(archive_entry_new());
  archive_entry_set_pathname_utf8(header.get(), entry.name.c_str());
  if (archive_entry_pathname(header.get()) == nullptr) {
    return std::unexpected("cannot write the name " + EscapeControls(entry.name) +
                           " without a UTF-8 locale");
  }
  archive_entry_set_filetype(header.get(), entry.directory ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(header.get(), entry.mode);
  archive_entry_set_size(header.get(), static_cast<la_int64_t>(entry.size));
  archive_entry_set_mtime(header.get(), entry.mtime, 0);
  if (archive_write_header(a, header.get()) != ARCHIVE_OK) {
    return std::unexpected(ArchiveMessage(a));
  }
  return {};
}

la_ssize_t CountBytes(archive*, void* client, const void*, std::size_t length) {
  *static_cast<std::uint64_t*>(client) += length;
  return static_cast<la_ssize_t>(length);
}

// The tar's exact size: every header and the end written, each file's contents counted (the
// writer pads what it is not given with zeros), not read.
std::expected<std::uint64_t, std::string> TarSize(const std::vector<BundleEntry>& entries) {
  const Utf8Locale utf8;
  std::uint64_t size = 0;
  auto a = OpenTarWriter(&size, CountBytes);
  if (!a) {
    return std::unexpected(a.error());
  }
  for (const BundleEntry& entry : entries) {
    if (auto written = WriteHeader(a->get(), entry); !written) {
      return std::unexpected(written.error());
    }
    if (archive_write_finish_entry(a->get()) != ARCHIVE_OK) {
      return std::unexpected(ArchiveMessage(a->get()));
    }
  }
  if (archive_write_close(a->get()) != ARCHIVE_OK) {
    return std::unexpected(ArchiveMessage(a->get()));
  }
  return size;
}

UploadFailure Changed(const std::string& path) {
  return {UploadFailure::Kind::kRead, "the file changed while it was read", path};
}

class BundleTar final : public PlainSource {
 public:
  explicit BundleTar(BundlePlan plan) : plan_(std::move(plan)) {}

  std::uint64_t Size() const override { return plan_.tarSize; }
  std::uint64_t Remaining() const override { return plan_.tarSize - handedOut_; }

  std::expected<void, UploadFailure> Read(std::span<std::uint8_t> out) override {
    for (std::size_t filled = 0; filled < out.size();) {
      if (made_.empty()) {
        if (closed_) {
          return std::unexpected(Failed("the files changed while they were read"));
        }
        if (auto stepped = Step(); !stepped) {
          return stepped;
        }
        continue;
      }
      const std::size_t step = std::min(out.size() - filled, made_.size());
      std::memcpy(out.data() + filled, made_.data(), step);
      made_ = made_.subspan(step);
      filled += step;
      handedOut_ += step;
    }
    return {};
  }

  std::expected<void, UploadFailure> CheckEnd() override {
    while (made_.empty() && !closed_) {
      if (auto stepped = Step(); !stepped) {
        return stepped;
      }
    }
    if (!made_.empty()) {
      return std::unexpected(Failed("the files changed while they were read"));
    }
    return {};
  }

 private:
  static la_ssize_t Collect(archive*, void* client, const void* buffer, std::size_t length) {
    auto& self = *static_cast<BundleTar*>(client);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    self.buffer_.insert(self.buffer_.end(), bytes, bytes + length);
    return static_cast<la_ssize_t>(length);
  }

  UploadFailure Failed(std::string message) const {
    return {UploadFailure::Kind::kRead, std::move(message),
            current_ != nullptr ? current_->path : ""};
  }

  std::expected<void, UploadFailure> ArchiveCall(int status) const {
    if (status != ARCHIVE_OK) {
      return std::unexpected(Failed(ArchiveMessage(archive_.get())));
    }
    return {};
  }

  // Makes the next bytes of the tar: a header, a piece of a file, a file's end, or the tar's.
  std::expected<void, UploadFailure> Step() {
    const Utf8Locale utf8;
    buffer_.clear();
    std::expected<void, UploadFailure> stepped;
    if (!archive_) {
      auto opened = OpenTarWriter(this, Collect);
      if (!opened) {
        return std::unexpected(Failed(opened.error()));
      }
      archive_ = std::move(*opened);
    } else if (file_.IsOpen()) {
      stepped = fileLeft_ > 0 ? CopyPiece() : EndFile();
    } else if (next_ < plan_.entries.size()) {
      stepped = BeginEntry(plan_.entries[next_++]);
    } else {
      stepped = ArchiveCall(archive_write_close(archive_.get()));
      closed_ = true;
    }
    made_ = buffer_;
    return stepped;
  }

  std::expected<void, UploadFailure> BeginEntry(const BundleEntry& entry) {
    current_ = &entry;
    if (!entry.directory) {
      file_ = base::UniqueFd(::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat info {};
      if (!file_.IsOpen() || ::fstat(file_.Get(), &info) != 0) {
        return std::unexpected(Failed(std::strerror(errno)));
      }
      if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != entry.size) {
        return std::unexpected(Changed(entry.path));
      }
      ::posix_fadvise(file_.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      fileLeft_ = entry.size;
    }
    if (auto written = WriteHeader(archive_.get(), entry); !written) {
      return std::unexpected(Failed(written.error()));
    }
    return entry.directory ? ArchiveCall(archive_write_finish_entry(archive_.get()))
                           : std::expected<void, UploadFailure>{};
  }

  std::expected<void, UploadFailure> CopyPiece() {
    piece_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, fileLeft_)));
    for (std::size_t filled = 0; filled < piece_.size();) {
      const auto got =
          base::ReadSome(file_.Get(), std::as_writable_bytes(std::span(piece_).subspan(filled)));
      if (!got) {
        return std::unexpected(Failed(std::strerror(got.error())));
      }
      if (*got == 0) {
        return std::unexpected(Changed(current_->path));  // it shrank
      }
      filled += *got;
    }
    fileLeft_ -= piece_.size();
    const la_ssize_t written = archive_write_data(archive_.get(), piece_.data(), piece_.size());
    return ArchiveCall(written == static_cast<la_ssize_t>(piece_.size()) ? ARCHIVE_OK
                                                                         : ARCHIVE_FATAL);
  }

  std::expected<void, UploadFailure> EndFile() {
    std::byte extra;
    const auto got = base::ReadSome(file_.Get(), {&extra, 1});
    if (!got) {
      return std::unexpected(Failed(std::strerror(got.error())));
    }
    if (*got != 0) {
      return std::unexpected(Changed(current_->path));  // it grew
    }
    static_cast<void>(file_.Close());
    return ArchiveCall(archive_write_finish_entry(archive_.get()));
  }

  BundlePlan plan_;
  std::size_t next_ = 0;
  const BundleEntry* current_ = nullptr;
  base::UniqueFd file_;
  std::uint64_t fileLeft_ = 0;
  bool closed_ = false;
  base::Bytes piece_;                   // file bytes on their way into the tar
  base::Bytes buffer_;                  // what the last step made
  std::span<const std::uint8_t> made_;  // the part of it not yet handed out
  std::uint64_t handedOut_ = 0;
  // Last, so it goes first: freeing a writer closes it, which still writes to buffer_.
  TarWriter archive_;
};

}  // namespace

bool IsBundle(const std::vector<std::string>& paths) {
  if (paths.size() != 1) {
    return paths.size() > 1;
  }
  struct stat info {};
  return ::stat(paths.front().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::expected<BundlePlan, std::string> PlanBundle(const std::vector<std::string>& paths) {
  Walker walker;
  BundlePlan plan;
  if (paths.size() == 1) {
    plan.name = NameOf(paths.front()) + ".tar";
    if (auto added = walker.Add(paths.front(), "", true); !added) {
      return std::unexpected(added.error());
    }
  } else {
    plan.name = "files.tar";
    std::map<std::string, std::string> taken;  // base name -> the path that has it
    for (const std::string& path : paths) {
      const std::string name = NameOf(path);
      if (const auto [at, fresh] = taken.emplace(name, path); !fresh) {
        return std::unexpected("Two files with the same name: " + Shown(at->second) + " and " +
                               Shown(path));
      }
      if (auto added = walker.Add(path, name, true); !added) {
        return std::unexpected(added.error());
      }
    }
  }
  auto size = TarSize(walker.entries);
  if (!size) {
    return std::unexpected("Could not bundle the files: " + size.error());
  }
  plan.entries = std::move(walker.entries);
  plan.files = walker.files;
  plan.tarSize = *size;
  return plan;
}

std::unique_ptr<PlainSource> OpenBundleTar(BundlePlan plan) {
  return std::make_unique<BundleTar>(std::move(plan));
}

}  // namespace korvel::client
