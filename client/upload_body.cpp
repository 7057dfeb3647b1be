/*
 * Produces an encrypted upload body piece by piece, so that a regular file need not be held in
 * memory whole. Open() or ForBundle() supplies the plain bytes, Seal() picks one of two forms and
 * starts its sealer, and Read() copies out sealed bytes, refilling `pending` through RefillText()
 * or RefillChunk() whenever it runs dry. Seal() must succeed before the first Read(), because the
 * refills use the sealer without checking that it exists. A failure during Read() is kept in the
 * shared State, ends the body with kAbortBody and is fetched through Failure().
 */
#include "client/upload_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/bytes.hpp"
#include "base/file_descriptor.hpp"
#include "base/file_io.hpp"
#include "client/metadata.hpp"
#include "client/payload.hpp"
#include "crypto/base64.hpp"
#include "crypto/cipher.hpp"
#include "crypto/v2_sealer.hpp"

namespace korvel::client {

namespace {

// File bytes per piece of the record's base64: a multiple of three, so that no piece but the
// last is padded.
constexpr std::size_t kTextPiece = 3 * 16384;

UploadFailure ReadFailure(std::string message) {
  return {UploadFailure::Kind::kRead, std::move(message)};
}

UploadFailure Changed() { return ReadFailure("the file changed while it was read"); }

// The file's bytes in order, held to the size the file had when it was opened.
class SourceFile final : public PlainSource {
 public:
  // A regular file is read through its descriptor as bytes are needed; anything else, such as a
  // pipe, is loaded whole, because its st_size does not tell how much it will deliver.
  static std::expected<SourceFile, UploadFailure> Open(const std::string& path) {
    SourceFile file;
    file.fd_ = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file.fd_.IsOpen() || ::fstat(file.fd_.Get(), &info) != 0) {
      return std::unexpected(ReadFailure(std::strerror(errno)));
    }
    // Seal() computes with the size taken here, so Read() and CheckEnd() hold the file to it.
    if (S_ISREG(info.st_mode)) {
      file.size_ = static_cast<std::uint64_t>(info.st_size);
      ::posix_fadvise(file.fd_.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      return file;
    }
    // No size to go by: read it whole, as much as the record format takes.
    auto whole = base::ReadWholeFile(path, kMaxFileSize);
    if (!whole) {
      return std::unexpected(ReadFailure(whole.error()));
    }
    if (whole->size() > kMaxFileSize) {
      return std::unexpected(UploadFailure{UploadFailure::Kind::kTooLarge, "over 10 MiB"});
    }
    // From here on whole_ serves the reads, so the descriptor is dropped.
    file.fd_ = base::UniqueFd();
    file.size_ = whole->size();
    file.whole_ = std::move(*whole);
    return file;
  }

  std::uint64_t Size() const override { return size_; }
  std::uint64_t Remaining() const override { return size_ - offset_; }

  // Fills all of `out` or fails. The caller must ask for at most Remaining() bytes, since the copy
  // from whole_ has no bounds check of its own.
  std::expected<void, UploadFailure> Read(std::span<std::uint8_t> out) override {
    if (whole_) {
      std::copy_n(whole_->begin() + static_cast<std::ptrdiff_t>(offset_), out.size(), out.begin());
      offset_ += out.size();
      return {};
    }
    // One read may deliver less than was asked for, hence the loop; offset_ moves only once the
    // span is full.
    for (std::size_t filled = 0; filled < out.size();) {
      const auto got = base::ReadSome(fd_.Get(), std::as_writable_bytes(out.subspan(filled)));
      if (!got) {
        return std::unexpected(ReadFailure(std::strerror(got.error())));
      }
      if (*got == 0) {
        return std::unexpected(Changed());  // it shrank
      }
      filled += *got;
    }
    offset_ += out.size();
    return {};
  }

  // Meaningful only once Remaining() is 0: the descriptor then stands at the recorded size, and
  // one more readable byte shows growth.
  std::expected<void, UploadFailure> CheckEnd() override {
    if (whole_) {
      return {};
    }
    std::byte extra;
    const auto got = base::ReadSome(fd_.Get(), {&extra, 1});
    if (!got) {
      return std::unexpected(ReadFailure(std::strerror(got.error())));
    }
    if (*got != 0) {
      return std::unexpected(Changed());  // it grew
    }
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  std::optional<base::Bytes> whole_;
};

}  // namespace

// `pending` borrows from `text`, `chunk` or the chunk sealer's prefix, so these may change only
// once it is empty; Read() refills at no other time. Seal() sets either `sealer` or `chunks`, to
// match `chunked`.
struct UploadBody::State {
  std::unique_ptr<PlainSource> file;
  std::optional<std::uint64_t> bundleFiles;
  std::int64_t total = 0;
  std::optional<UploadFailure> failure;
  std::size_t lastProgress = 0;
  bool finished = false;                  // the body's last byte is in `pending` or gone
  std::span<const std::uint8_t> pending;  // the next bytes to hand out

  // The sealed text of the record.
  std::optional<crypto::Sealer> sealer;
  std::string head;
  bool headSealed = false;
  base::Bytes plain;
  std::string encoded;
  std::string text;

  // The chunked drop.
  std::optional<crypto::V2Sealer> chunks;
  bool prefixOut = false;
  base::Bytes chunk;           // the sealed chunk being handed out
  std::size_t chunkPlain = 0;  // its file bytes, counted once it is all out

  bool chunked = false;

  bool Chunked() const { return chunked; }

  // Seals the next part of the record: the head on the first call, then one file piece per call,
  // with the tail joined to the last. A file of 100000 bytes goes as 49152, 49152 and 1696; an
  // empty one gets head and tail in the first call. Should `text` come out empty before the end,
  // Read() calls again.
  std::expected<void, UploadFailure> RefillText() {
    text.clear();
    std::expected<void, std::string> added;
    if (!headSealed) {
      added = sealer->Add(base::AsBytes(head));
      headSealed = true;
    } else if (file->Remaining() > 0) {
      plain.resize(
          static_cast<std::size_t>(std::min<std::uint64_t>(kTextPiece, file->Remaining())));
      if (auto read = file->Read(plain); !read) {
        return read;
      }
      encoded.resize(crypto::Base64EncodedLength(plain.size()));
      crypto::Base64EncodeTo(plain, crypto::Base64Alphabet::kStandard, encoded);
      added = sealer->Add(base::AsBytes(encoded));
    }
    if (!added) {
      return std::unexpected(UploadFailure{UploadFailure::Kind::kSeal, added.error()});
    }
    sealer->MoveTextTo(text);
    // The end check comes before Finish(), so a file that grew is not given a completed record.
    if (file->Remaining() == 0) {
      if (auto end = file->CheckEnd(); !end) {
        return end;
      }
      const std::string_view tail = kPayloadTail;
      if (auto closed = sealer->Add(base::AsBytes(tail)); !closed) {
        return std::unexpected(UploadFailure{UploadFailure::Kind::kSeal, closed.error()});
      }
      auto rest = sealer->Finish();
      if (!rest) {
        return std::unexpected(UploadFailure{UploadFailure::Kind::kSeal, rest.error()});
      }
      text += *rest;
      finished = true;
    }
    pending = base::AsBytes(text);
    return {};
  }

  // Hands out the prefix first, then one sealed chunk per call. A file that is an exact multiple
  // of the chunk size ends with a full chunk marked last; an empty one still yields a single chunk
  // with no plain bytes.
  std::expected<void, UploadFailure> RefillChunk() {
    if (!prefixOut) {
      pending = chunks->Prefix();
      prefixOut = true;
      return {};
    }
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(crypto::kV2ChunkSize, file->Remaining()));
    // Sized for the sealed form: the plain bytes are read into its front and sealed within the
    // same buffer.
    chunk.resize(crypto::kV2SealedChunkSize);
    if (auto read = file->Read({chunk.data(), n}); !read) {
      return read;
    }
    const bool last = file->Remaining() == 0;
    if (last) {
      if (auto end = file->CheckEnd(); !end) {
        return end;
      }
    }
    const auto sealed = chunks->SealChunk({chunk.data(), n}, last, chunk);
    if (!sealed) {
      return std::unexpected(UploadFailure{UploadFailure::Kind::kSeal, sealed.error().message});
    }
    pending = {chunk.data(), *sealed};
    chunkPlain = n;
    finished = last;
    return {};
  }
};

UploadBody::UploadBody(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to destroy it. A moved-from body has no
// state left and may only be assigned to or destroyed.
UploadBody::UploadBody(UploadBody&&) noexcept = default;
UploadBody& UploadBody::operator=(UploadBody&&) noexcept = default;
UploadBody::~UploadBody() = default;

std::expected<UploadBody, UploadFailure> UploadBody::Open(const std::string& path) {
  auto file = SourceFile::Open(path);
  if (!file) {
    return std::unexpected(file.error());
  }
  auto state = std::make_unique<State>();
  state->file = std::make_unique<SourceFile>(std::move(*file));
  return UploadBody(std::move(state));
}

// Takes ownership of `tar`. Setting bundleFiles, even to 0, makes Seal() choose the chunked form
// whatever the size.
UploadBody UploadBody::ForBundle(std::unique_ptr<PlainSource> tar, std::uint64_t files) {
  auto state = std::make_unique<State>();
  state->file = std::move(tar);
  state->bundleFiles = files;
  return UploadBody(std::move(state));
}

bool UploadBody::Chunked() const { return state_->Chunked(); }

// Settled by Seal(); until then the answer is "text/plain".
const char* UploadBody::ContentType() const {
  return Chunked() ? "application/octet-stream" : "text/plain";
}

// Chooses the form from sizes alone, before any file byte is read. The total is then in file bytes
// for chunks and in sealed text bytes otherwise, the same units that LastProgress() reports.
std::expected<void, UploadFailure> UploadBody::Seal(std::string_view name,
                                                    std::span<const std::uint8_t> key) {
  State& s = *state_;
  const std::uint64_t size = s.file->Size();
  // The record's base64 makes its sealed text about 16/9 of the file: it is the sealed text that
  // a server's limit meets.
  const std::size_t sealedTextSize = crypto::SealedTextLength(MarshalledPayloadSize(name, size));
  s.chunked = s.bundleFiles || sealedTextSize > kMaxSealedTextSize;
  if (s.chunked) {
    const std::string metadata = MarshalMetadata({std::string(name), size, s.bundleFiles});
    auto sealer = crypto::V2Sealer::Start(key, base::AsBytes(metadata));
    if (!sealer) {
      return std::unexpected(UploadFailure{UploadFailure::Kind::kSeal, sealer.error().message});
    }
    s.chunks.emplace(std::move(*sealer));
    s.total = static_cast<std::int64_t>(size);
    return {};
  }
  auto sealer = crypto::Sealer::Start(key, 0);
  if (!sealer) {
    return std::unexpected(UploadFailure{UploadFailure::Kind::kSeal, sealer.error()});
  }
  s.sealer.emplace(std::move(*sealer));
  s.head = PayloadHead(name);
  s.total = static_cast<std::int64_t>(sealedTextSize);
  return {};
}

// Returns 0 once the body is spent. On a failure it returns kAbortBody even if part of `out` was
// already filled, and the failure stays set, so later calls abort too.
std::size_t UploadBody::Read(std::span<char> out) {
  State& s = *state_;
  s.lastProgress = 0;
  // Every read but the last fills the buffer, as a read of the whole sealed text would.
  std::size_t n = 0;
  while (!s.failure && n < out.size()) {
    if (s.pending.empty()) {
      if (s.finished) {
        break;
      }
      auto refilled = s.Chunked() ? s.RefillChunk() : s.RefillText();
      if (!refilled) {
        s.failure = std::move(refilled.error());
      }
      continue;
    }
    const std::size_t step = std::min(out.size() - n, s.pending.size());
    std::memcpy(out.data() + n, s.pending.data(), step);
    s.pending = s.pending.subspan(step);
    n += step;
    // A chunk counts when its final sealed byte leaves: spread over three reads, it adds nothing
    // in the first two and all its file bytes in the third. The prefix adds nothing, as chunkPlain
    // is still 0.
    if (s.Chunked() && s.pending.empty()) {
      s.lastProgress += s.chunkPlain;
      s.chunkPlain = 0;
    }
  }
  if (s.failure) {
    return kAbortBody;
  }
  if (!s.Chunked()) {
    s.lastProgress = n;
  }
  return n;
}

// The pointer looks into State, so it is good no longer than the body. Open() and Seal() return
// their own failures, which do not show here.
const UploadFailure* UploadBody::Failure() const {
  return state_->failure ? &*state_->failure : nullptr;
}

std::int64_t UploadBody::ProgressTotal() const { return state_->total; }

// Covers the latest Read() alone, so it has to be taken before the next one resets it.
std::size_t UploadBody::LastProgress() const { return state_->lastProgress; }

}  // namespace korvel::client
