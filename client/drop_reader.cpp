/*
 * Turns a sealed drop that arrives in pieces into either text in memory or a pending file that
 * gets its name only when published. The first byte of the first non-empty piece picks the format,
 * and every later piece goes down that same path: sealed text is opened and passed through a
 * record parser, while a chunked drop yields metadata and contents. Both paths share one State,
 * where a failure met while reading is kept and stops further work. Callers add all pieces, then
 * call Finish, and only after its success read or publish the file.
 */
#include "client/drop_reader.hpp"

#include "base/bytes.hpp"
#include "base/pending_file.hpp"
#include "client/metadata.hpp"
#include "client/payload_stream.hpp"
#include "crypto/cipher.hpp"
#include "crypto/v2_opener.hpp"

namespace korvel::client {

namespace {

// Progress of sealed text of undeclared length is shown against this many bytes.
constexpr std::int64_t kAssumedTotal = 10485760;

// Leaves the output name empty; failures that concern the file being written go through
// WriteFailure, which fills it in.
DropFailure Failed(DropFailure::Kind kind, std::string message) {
  return {kind, std::move(message), {}};
}

}  // namespace

// Keeps only what follows the last slash or backslash, so a sender's path cannot choose a
// directory: "a/b\c.txt" becomes "downloaded_c.txt". A name without separators is kept whole.
std::string OutputName(std::string_view filename) {
  const std::size_t cut = filename.find_last_of("/\\");
  return "downloaded_" +
         std::string(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
}

// Lives on the heap because the callbacks given to record capture its address; moving a DropReader
// moves only the pointer. The first four members are initialised in order by the constructor. The
// key is a view, so the caller's bytes must outlive its use here.
struct DropReader::State {
  std::span<const std::uint8_t> key;
  std::filesystem::path directory;
  std::int64_t declaredLength;
  std::uint64_t textLimit;

  enum class Format { kUnknown, kText, kChunked } format = Format::kUnknown;
  // Once set, Add, Drain and Finish all refuse to go on. Errors found inside Finish are returned
  // without being stored here.
  std::optional<DropFailure> failure;
  std::optional<std::int64_t> progressTotal;
  std::size_t lastProgress = 0;
  std::optional<base::PendingFile> file;
  std::string filename;  // the name it is to get: known from the record's head or the metadata
  std::optional<std::uint64_t> bundleFiles;

  // Sealed text.
  std::uint64_t textBytes = 0;
  std::optional<crypto::Opener> opener;
  std::optional<crypto::CipherError> notOpened;  // kept until the text has been read to its end
  std::optional<PayloadStreamReader> record;
  base::Bytes plain;

  // A chunked drop.
  std::optional<crypto::V2Opener> chunks;

  // Creates the pending file on first use, so a drop that fails before any contents leaves no file
  // behind. An empty span still creates it, which the finishing steps rely on.
  std::expected<void, DropFailure> Write(std::span<const std::uint8_t> bytes) {
    if (!file) {
      auto created = base::PendingFile::Create(directory.string());
      if (!created) {
        return std::unexpected(WriteFailure(std::move(created).error()));
      }
      file = std::move(created).value();
    }
    if (auto written = file->Write(bytes); !written) {
      return std::unexpected(WriteFailure(written.error()));
    }
    return {};
  }

  bool Flush() {
    if (!file) return true;
    if (auto flushed = file->Flush(); !flushed) {
      failure = WriteFailure(flushed.error());
      return false;
    }
    return true;
  }

  // Uses the filename known so far; before one is known the reported name is just "downloaded_".
  DropFailure WriteFailure(std::string message) const {
    return {DropFailure::Kind::kWrite, std::move(message), OutputName(filename)};
  }

  // Runs once, on the first byte, and sets up the reader for that format. A bad key fails a
  // chunked drop at once, but for sealed text it is only noted in notOpened.
  void Begin(std::uint8_t firstByte) {
    if (crypto::SealedFormatOf(firstByte) == crypto::SealedFormat::kV2) {
      format = Format::kChunked;
      auto started = crypto::V2Opener::Start(key);
      if (!started) {
        failure = Failed(DropFailure::Kind::kNotOpened, started.error().message);
        return;
      }
      chunks.emplace(std::move(*started));
      return;
    }
    format = Format::kText;
    progressTotal = declaredLength > 0 ? declaredLength : kAssumedTotal;
    // Rejects an oversized drop before opening any of it. AddText also counts the bytes that
    // really arrive, so a missing or understated length does not lift the limit.
    if (declaredLength > static_cast<std::int64_t>(textLimit)) {
      failure = Failed(DropFailure::Kind::kTooLarge, "declared length over the limit");
      return;
    }
    auto started = crypto::Opener::Start(key);
    if (!started) {
      notOpened = started.error();
    } else {
      opener.emplace(std::move(*started));
    }
    record.emplace(
        [this](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
          // Taken before the write, so that a failed write is reported under the right name.
          filename = record->Filename();
          auto written = Write(bytes);
          if (!written) {
            return std::unexpected(written.error().message);
          }
          return {};
        },
        [this]() -> std::expected<base::Bytes, std::string> {
          // Lets the parser have back what it already streamed to the file; with no file yet, that
          // is nothing.
          return file ? file->ReadBack(textLimit) : base::Bytes{};
        });
  }

  // The limit counts sealed bytes, not opened ones. With a limit of 100, pieces of 60 and 40 pass,
  // and one more byte fails.
  bool AddText(std::string_view piece) {
    textBytes += piece.size();
    if (textBytes > textLimit) {
      failure = Failed(DropFailure::Kind::kTooLarge, "more than the limit");
      return false;
    }
    lastProgress = piece.size();
    if (notOpened) {
      return true;  // read on: the whole-text path read to the end before opening
    }
    plain.clear();
    if (auto added = opener->Add(piece, plain); !added) {
      notOpened = added.error();
      return true;
    }
    if (auto read = record->Add({reinterpret_cast<const char*>(plain.data()), plain.size()});
        !read) {
      // The callback passes on only the message, so the failure is built again here with the
      // output name.
      failure = WriteFailure(read.error());
      return false;
    }
    return true;
  }

  // One piece may hold several chunks or part of one, so Feed is called until the piece is used
  // up, each time stepping past the bytes it consumed.
  bool AddChunked(std::string_view piece) {
    for (auto bytes = base::AsBytes(piece); !bytes.empty();) {
      auto out = chunks->Feed(bytes);
      if (!out) {
        failure = ChunkedFailure(out.error());
        return false;
      }
      bytes = bytes.subspan(out->consumed);
      if (out->kind == crypto::V2Opener::Output::kMetadata) {
        auto metadata =
            ParseMetadata({reinterpret_cast<const char*>(out->bytes.data()), out->bytes.size()});
        if (!metadata) {
          failure = Failed(DropFailure::Kind::kDamaged, metadata.error());
          return false;
        }
        // Tells the opener the size the metadata promises before any contents are written.
        if (auto expected = chunks->ExpectSize(metadata->size); !expected) {
          failure = ChunkedFailure(expected.error());
          return false;
        }
        filename = std::move(metadata->filename);
        bundleFiles = metadata->bundleFiles;
        // Counts opened contents, the same unit lastProgress adds up below; sealed text measures
        // both in sealed bytes.
        progressTotal = static_cast<std::int64_t>(metadata->size);
      } else if (out->kind == crypto::V2Opener::Output::kContents) {
        if (auto written = Write(out->bytes); !written) {
          failure = written.error();
          return false;
        }
        // Added up, not assigned, because one piece can yield several outputs; Add sets it to zero
        // first.
        lastProgress += out->bytes.size();
      }
    }
    return true;
  }

  // A wrong key or wrong key length means the drop was not opened; every other error counts as
  // damage.
  static DropFailure ChunkedFailure(const crypto::V2Error& error) {
    const bool wrongKey = error.kind == crypto::V2Error::Kind::kWrongKey ||
                          error.kind == crypto::V2Error::Kind::kKeyLength;
    return Failed(wrongKey ? DropFailure::Kind::kNotOpened : DropFailure::Kind::kDamaged,
                  error.message);
  }

  // An opening error kept from earlier pieces is reported first, and the record is finished only
  // if the whole text opened.
  std::expected<Opened, DropFailure> FinishText() {
    if (!notOpened) {
      if (auto finished = opener->Finish(); !finished) {
        notOpened = finished.error();
      }
    }
    if (notOpened) {
      return std::unexpected(Failed(DropFailure::Kind::kNotOpened, notOpened->message));
    }
    auto outcome = record->Finish();
    if (!outcome) {
      return std::unexpected(WriteFailure(outcome.error()));
    }
    using Kind = PayloadStreamReader::Outcome::Kind;
    Opened opened;
    switch (outcome->kind) {
      // Plain text goes back in opened.text and the pending file is dropped, so a later Publish
      // finds nothing to save.
      case Kind::kLegacy:
        opened.legacyText = true;
        opened.text = std::move(outcome->text);
        file.reset();
        return opened;
      case Kind::kStreamed:
        filename = outcome->filename;
        break;
      case Kind::kRecord:
        // Whatever streamed before the text turned out to be of another shape is not the file.
        filename = outcome->record.Filename;
        if (file) {
          // Empties the file before the record's data is written, or the earlier bytes would stay
          // in front of it.
          if (auto cleared = file->Clear(); !cleared) {
            return std::unexpected(WriteFailure(cleared.error()));
          }
        }
        if (auto written = Write(outcome->record.Data); !written) {
          return std::unexpected(written.error());
        }
        break;
    }
    if (auto written = Write({}); !written) {  // an empty file has had no write yet
      return std::unexpected(written.error());
    }
    opened.outputName = OutputName(filename);
    return opened;
  }

  std::expected<Opened, DropFailure> FinishChunked() {
    if (auto finished = chunks->Finish(); !finished) {
      return std::unexpected(ChunkedFailure(finished.error()));
    }
    // Makes sure a file exists even when the drop had no contents, so Publish works for an empty
    // one.
    if (auto written = Write({}); !written) {
      return std::unexpected(written.error());
    }
    Opened opened;
    opened.outputName = OutputName(filename);
    if (bundleFiles) {
      opened.bundleFiles = bundleFiles;
      // For a bundle, "downloaded_photos.tar" is reported as "downloaded_photos". Only the
      // reported name changes: Publish builds its own from filename.
      if (opened.outputName.ends_with(".tar")) {
        opened.outputName.resize(opened.outputName.size() - 4);
      }
    }
    return opened;
  }
};

DropReader::DropReader(std::span<const std::uint8_t> key, std::filesystem::path directory,
                       std::int64_t declaredLength, std::uint64_t textLimit)
    : state_(std::make_unique<State>(key, std::move(directory), declaredLength, textLimit)) {}
// A moved-from reader has no State, and the other methods do not check for that; it may only be
// destroyed or assigned to.
DropReader::DropReader(DropReader&&) noexcept = default;
DropReader& DropReader::operator=(DropReader&&) noexcept = default;
DropReader::~DropReader() = default;

// Returns false once a failure is stored. An empty piece is accepted without choosing a format,
// since there is no first byte to look at.
bool DropReader::Add(std::string_view piece) {
  State& s = *state_;
  s.lastProgress = 0;
  if (s.failure) {
    return false;
  }
  if (piece.empty()) {
    return true;
  }
  if (s.format == State::Format::kUnknown) {
    s.Begin(static_cast<std::uint8_t>(piece.front()));
    if (s.failure) {
      return false;
    }
  }
  return s.format == State::Format::kText ? s.AddText(piece) : s.AddChunked(piece);
}

// A failed flush is stored as the failure, so the next Add stops too.
bool DropReader::Drain() { return !state_->failure && state_->Flush(); }

// Points into the State, so it must not be kept longer than the reader; null means no failure so
// far.
const DropFailure* DropReader::Failure() const {
  return state_->failure ? &*state_->failure : nullptr;
}

bool DropReader::Started() const { return state_->format != State::Format::kUnknown; }

std::optional<std::int64_t> DropReader::ProgressTotal() const { return state_->progressTotal; }

std::size_t DropReader::LastProgress() const { return state_->lastProgress; }

std::expected<DropReader::Opened, DropFailure> DropReader::Finish() {
  State& s = *state_;
  if (s.failure) {
    return std::unexpected(*s.failure);
  }
  if (s.format == State::Format::kUnknown) {
    s.Begin(0);  // nothing arrived: empty sealed text, which does not open
  }
  return s.format == State::Format::kText ? s.FinishText() : s.FinishChunked();
}

// Lets go of the pending file whether or not publishing worked, so a second call reports "nothing
// to save".
std::expected<void, std::string> DropReader::Publish() {
  State& s = *state_;
  if (!s.file) {
    return std::unexpected(std::string("nothing to save"));
  }
  auto published = s.file->Publish(OutputName(s.filename));
  s.file.reset();
  return published;
}

// Has to come before Publish, which gives up the file.
std::expected<base::UniqueFd, std::string> DropReader::OpenContents() {
  State& s = *state_;
  if (!s.file) {
    return std::unexpected(std::string("nothing was saved"));
  }
  return s.file->OpenForReading();
}

}  // namespace korvel::client
