#include "client/bundle_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/pending_directory.hpp"
#include "client/bundle_names.hpp"
#include "client/text_escape.hpp"
#include "client/utf8_locale.hpp"

namespace korvel::client {

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string Unreadable(archive* tar) {
  const char* message = tar != nullptr ? archive_error_string(tar) : nullptr;
  return std::string("Error: The bundle is not a readable tar: ") +
         (message != nullptr ? message : "it ends too soon");
}

// Why an entry of this kind is refused; nothing for a directory or a regular file.
std::optional<std::string_view> RefusedKind(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) {
    return "a hard link";
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return std::nullopt;
    case AE_IFLNK:
      return "a symbolic link";
    case AE_IFCHR:
    case AE_IFBLK:
      return "a device";
    case AE_IFIFO:
      return "a FIFO";
    default:
      return "not a regular file or directory";
  }
}

// The entry's name as shown: UTF-8 where it has one, its raw bytes otherwise.
std::string ShownName(archive_entry* entry) {
  const char* utf8 = archive_entry_pathname_utf8(entry);
  const char* raw = utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
  return Quote(raw != nullptr ? raw : "");
}

class Unpacker {
 public:
  Unpacker(archive* tar, base::PendingDirectory& root, std::string outputName,
           std::uint64_t expected)
      : tar_(tar), root_(root), outputName_(std::move(outputName)), expected_(expected) {}

  std::expected<void, std::string> Entry(archive_entry* entry) {
    const char* utf8 = archive_entry_pathname_utf8(entry);
    if (auto refused = RefusedKind(entry)) {
      return Refuse(entry, *refused);
    }
    if (utf8 == nullptr) {
      return Refuse(entry, "a name that is not UTF-8");
    }
    const bool directory = archive_entry_filetype(entry) == AE_IFDIR;
    std::string_view path = utf8;
    if (directory && path.size() > 1 && path.ends_with('/')) {
      path.remove_suffix(1);
    }
    if (auto refused = RefusedEntryPath(path)) {
      return Refuse(entry, *refused);
    }
    if (!directory && ++files_ > expected_) {
      return Refuse(entry, "more files than the bundle states");
    }
    const std::size_t slash = path.rfind('/');
    auto parent = OpenParents(slash == std::string_view::npos ? "" : path.substr(0, slash));
    if (!parent) {
      return Refuse(entry, parent.error());
    }
    const std::string leaf(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return directory ? MakeDirectory(entry, parent->Get(), leaf)
                     : WriteFile(entry, parent->Get(), leaf, path);
  }

  std::expected<void, std::string> Finish() const {
    if (files_ != expected_) {
      return std::unexpected("Error: The bundle holds " + std::to_string(files_) +
                             " files, not the " + std::to_string(expected_) + " it states.");
    }
    return {};
  }

  std::uint64_t Files() const { return files_; }

 private:
  static std::unexpected<std::string> Refuse(archive_entry* entry, std::string_view reason) {
    return std::unexpected("Error: Refused entry in the bundle: " + ShownName(entry) + " (" +
                           std::string(reason) + ")");
  }

  // The directory `path` below the root, made where missing; never through a link.
  std::expected<base::UniqueFd, std::string> OpenParents(std::string_view path) const {
    base::UniqueFd at(::fcntl(root_.Descriptor(), F_DUPFD_CLOEXEC, 0));
    for (std::size_t start = 0; !path.empty() && start <= path.size();) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      const std::string part(path.substr(start, slash - start));
      if (::mkdirat(at.Get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(std::string(std::strerror(errno)));
      }
      base::UniqueFd next(
          ::openat(at.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.IsOpen()) {
        return std::unexpected(std::string("a path through a file"));
      }
      at = std::move(next);
      start = slash + 1;
    }
    return at;
  }

  std::expected<void, std::string> MakeDirectory(archive_entry* entry, int parent,
                                                 const std::string& leaf) const {
    if (::mkdirat(parent, leaf.c_str(), 0777) == 0) {
      return {};
    }
    struct stat info {};
    if (errno == EEXIST && ::fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode)) {
      return {};  // made already for an entry below it
    }
    return Refuse(entry, errno == EEXIST ? "given twice" : std::strerror(errno));
  }

  std::expected<void, std::string> WriteFile(archive_entry* entry, int parent,
                                             const std::string& leaf, std::string_view path) {
    base::UniqueFd file(
        ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.IsOpen()) {
      return errno == EEXIST ? Refuse(entry, "given twice") : WriteFailure(path, errno);
    }
    buffer_.resize(kReadBlock);
    for (;;) {
      const la_ssize_t got = archive_read_data(tar_, buffer_.data(), buffer_.size());
      if (got < 0) {
        return std::unexpected(Unreadable(tar_));
      }
      if (got == 0) {
        break;
      }
      const auto written = base::WriteAll(
          file.Get(), std::as_bytes(std::span(buffer_).first(static_cast<std::size_t>(got))));
      if (!written) {
        return WriteFailure(path, written.error());
      }
    }
    const auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
    if (::fchmod(file.Get(), mode) != 0) {
      return WriteFailure(path, errno);
    }
    if (const int error = file.Close(); error != 0) {
      return WriteFailure(path, error);
    }
    return {};
  }

  std::unexpected<std::string> WriteFailure(std::string_view path, int error) const {
    return std::unexpected("Error writing file: " + EscapeControls(outputName_ + "/") +
                           EscapeControls(path) + ": " + std::strerror(error));
  }

  archive* tar_;
  base::PendingDirectory& root_;
  std::string outputName_;
  std::uint64_t expected_;
  std::uint64_t files_ = 0;
  base::Bytes buffer_;
};

}  // namespace

std::expected<std::uint64_t, std::string> UnpackBundle(int tar,
                                                       const std::filesystem::path& directory,
                                                       const std::string& outputName,
                                                       std::uint64_t files) {
  const Utf8Locale utf8;
  auto root = base::PendingDirectory::Create(directory.string());
  if (!root) {
    return std::unexpected("Error writing file: " + EscapeControls(outputName) + ": " +
                           root.error());
  }
  const std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  // Names in plain tar headers are read as UTF-8 too, whatever the locale.
  if (!reader || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
      archive_read_set_options(reader.get(), "hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_read_open_fd(reader.get(), tar, kReadBlock) != ARCHIVE_OK) {
    return std::unexpected(Unreadable(reader.get()));
  }
  Unpacker unpacker(reader.get(), *root, outputName, files);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) {
      break;
    }
    if (status < ARCHIVE_WARN) {
      return std::unexpected(Unreadable(reader.get()));
    }
    if (auto unpacked = unpacker.Entry(entry); !unpacked) {
      return std::unexpected(unpacked.error());
    }
  }
  if (auto finished = unpacker.Finish(); !finished) {
    return std::unexpected(finished.error());
  }
  if (auto published = root->Publish(outputName); !published) {
    return std::unexpected("Error writing file: " + EscapeControls(outputName) + ": " +
                           published.error());
  }
  return unpacker.Files();
}

int SaveBundle(std::expected<base::UniqueFd, std::string> tar,
               const std::filesystem::path& directory, const std::string& outputName,
               std::uint64_t files, std::ostream& out) {
  out << "Unpacking... ";
  out.flush();
  if (!tar) {
    out << "\nError writing file: " << EscapeControls(outputName) << ": " << tar.error() << "\n";
    return 1;
  }
  const auto unpacked = UnpackBundle(tar->Get(), directory, outputName, files);
  if (!unpacked) {
    out << "\n" << unpacked.error() << "\n";
    return 1;
  }
  out << "Done.\n\n[SUCCESS] Saved as: " << EscapeControls(outputName) << "/ (" << *unpacked
      << (*unpacked == 1 ? " file)\n" : " files)\n");
  out.flush();
  return 0;
}

}  // namespace korvel::client
