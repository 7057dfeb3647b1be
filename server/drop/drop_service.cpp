#include "server/drop/drop_service.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

#include "base/huge_pages.hpp"
#include "crypto/v2_format.hpp"
#include "server/drop/claim_headers.hpp"
#include "server/drop/expiry_headers.hpp"
#include "server/store/claim_token_check.hpp"

namespace korvel::server {
namespace {

constexpr std::string_view kDownloadPrefix = "/download/";

Response NotFoundAnswer() { return ErrorResponse(404, "File not found or already burnt"); }

// The store cannot be reached now (a database down, say); the client may try again later.
Response UnavailableAnswer(const StorageError& error, const Logger& log) {
  log.Log("Storage unavailable: " + error.message);
  return ErrorResponse(503, "Storage unavailable");
}

// Reads `size` bytes of `reader` onto the end of `body`.
StorageResult<void> ReadInto(DropReader& reader, std::string& body, std::size_t size) {
  std::size_t filled = body.size();
  const std::size_t end = filled + size;
  base::ReserveLarge(body, end);
  body.resize(end);
  while (filled < end) {
    const auto got = reader.Read(std::span(body).subspan(filled, end - filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  body.resize(filled);
  if (filled < end) {
    return std::unexpected(StorageError{StorageErrorKind::kIo, "the drop ended early"});
  }
  return {};
}

// A taken drop's bytes after the first piece.
class DropSource final : public BodySource {
 public:
  DropSource(std::unique_ptr<DropReader> reader, std::uint64_t left, const Logger& log)
      : reader_(std::move(reader)), left_(left), log_(log) {}

  std::uint64_t Left() const override { return left_; }

  File OpenFile() const override {
    const FileRange file = reader_->File();
    if (file.fd < 0) return {};
    return {file.fd, file.offset + (reader_->Metadata().size - left_)};
  }

  std::optional<std::size_t> Read(std::span<char> into) override {
    if (left_ == 0) return 0;
    const auto got = reader_->Read(into.first(std::min<std::uint64_t>(into.size(), left_)));
    if (!got || (*got == 0 && left_ != 0)) {
      log_.Log("Read error: " + (got ? std::string("the drop ended early") : got.error().message));
      return std::nullopt;
    }
    left_ -= *got;
    return *got;
  }

 private:
  std::unique_ptr<DropReader> reader_;
  std::uint64_t left_;
  const Logger& log_;
};

}  // namespace

Response TooLargeAnswer(const Logger& log) {
  log.Log("Upload rejected: too large");
  Response response = ErrorResponse(413, "File too large");
  // The rest of the body is unread (or unreadable): the connection cannot carry another
  // request, and the client must know it.
  response.closeAfter = true;
  return response;
}

// The body broke off: the client went away or stalled until its connection was closed. Not
// a refusal of ours, and nobody may be left to read the answer.
Response AbandonedAnswer(const Logger& log) {
  log.Log("Upload abandoned: the connection ended before the whole body arrived");
  Response response = ErrorResponse(400, "Bad Request");
  response.closeAfter = true;
  return response;
}

Response StoredAnswer(const std::string& id, std::uint64_t size, const Logger& log) {
  log.Log("Stored new item: " + id + " (" + std::to_string(size) + " bytes)");
  Response response;
  response.body = id;
  return response;
}

Response StorageFailedAnswer(const StorageError& error, const Logger& log) {
  if (error.kind == StorageErrorKind::kUnavailable) return UnavailableAnswer(error, log);
  if (error.kind == StorageErrorKind::kUnsupported) {
    // Storing the drop without its claim hash would hand it to anyone: it is refused instead.
    log.Log("Upload rejected: the storage cannot keep its claim hash (" + error.message + ")");
    return ErrorResponse(501, "Not Implemented");
  }
  log.Log("Disk write error: " + error.message);
  return ErrorResponse(500, "Storage error");
}

std::string_view RequestedDropId(const Request& request) {
  const std::string_view path = request.path;
  const std::string_view id =
      path.starts_with(kDownloadPrefix) ? path.substr(kDownloadPrefix.size()) : std::string_view{};
  // A health probe's drop is the check's own: nobody may take it from under the check.
  return IsDropId(id) && !IsProbeDropId(id) ? id : std::string_view{};
}

Response DownloadFailedAnswer(const StorageError& error, const Logger& log) {
  switch (error.kind) {
    case StorageErrorKind::kNotFound:
      return NotFoundAnswer();
    case StorageErrorKind::kRefused:
      return ErrorResponse(403, "Wrong or missing claim token");
    case StorageErrorKind::kUnavailable:
      return UnavailableAnswer(error, log);
    default:
      return ErrorResponse(500, "Read error");
  }
}

void LogBurnt(std::string_view id, const Logger& log) {
  std::string line = "Item retrieved and burned: ";
  line += id;
  log.Log(line);
}

UploadSink::UploadSink(DropStore& store, const Logger& log, UploadPolicy* policy,
                       const Request& request, std::optional<std::chrono::nanoseconds> retention)
    : store_(store), log_(log), policy_(policy), retention_(retention) {
  if (policy_ == nullptr) return;
  auto admitted = policy_->Admit(request);
  if (!admitted) {
    early_ = std::move(admitted.error());
    return;
  }
  attributes_ = std::move(*admitted);
  if (attributes_.lifetime) {
    attributes_.lifetime =
        LifetimeWithin(std::chrono::floor<std::chrono::seconds>(*attributes_.lifetime), retention_);
  }
  // The listener has checked the length's form; a body that ends sooner is not stored anyway.
  if (const auto length = FindHeader(request.headers, "Content-Length")) {
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(length->data(), length->data() + length->size(), value);
    if (error == std::errc() && end == length->data() + length->size()) declared_ = value;
  }
}

UploadSink::~UploadSink() {
  if (writer_) writer_->Abort();
  ReleaseHeld();
}

void UploadSink::ReleaseHeld() {
  if (policy_ != nullptr) policy_->Release(std::exchange(held_, 0));
}

std::optional<Response> UploadSink::Hold(std::uint64_t bytes) {
  const auto room = policy_->Reserve(store_, bytes);
  if (!room) return Fail(room.error());
  if (!*room) {
    if (writer_) std::exchange(writer_, nullptr)->Abort();
    ReleaseHeld();
    failed_ = policy_->InsufficientStorage();
    return failed_;
  }
  held_ += bytes;
  return std::nullopt;
}

std::optional<Response> UploadSink::Begin() {
  if (failed_) return failed_;
  if (writer_) return std::nullopt;
  if (early_) {
    failed_ = early_;
    return failed_;
  }
  if (policy_ != nullptr) {
    if (auto refused = Hold(declared_.value_or(0))) return refused;
  }
  id_ = NewDropId();
  auto writer = store_.Create(id_, attributes_);
  if (!writer) return Fail(writer.error());
  writer_ = std::move(*writer);
  return std::nullopt;
}

Response UploadSink::Fail(const StorageError& error) {
  // A writer that fails leaves nothing behind: its ID is never announced.
  if (writer_) std::exchange(writer_, nullptr)->Abort();
  ReleaseHeld();
  failed_ = StorageFailedAnswer(error, log_);
  return *failed_;
}

std::optional<Response> UploadSink::Take(std::span<const char> piece) {
  if (auto refused = Begin()) return refused;
  if (piece.empty()) return std::nullopt;
  if (policy_ != nullptr && !declared_) {
    if (auto refused = Hold(piece.size())) return refused;
  }
  if (auto written = writer_->Write(piece); !written) return Fail(written.error());
  return std::nullopt;
}

Response UploadSink::End(BodyOutcome outcome) {
  if (failed_) return *failed_;
  if (outcome != BodyOutcome::kOk) {
    if (writer_) std::exchange(writer_, nullptr)->Abort();
    ReleaseHeld();
    return outcome == BodyOutcome::kTooLarge ? TooLargeAnswer(log_) : AbandonedAnswer(log_);
  }
  if (auto refused = Begin()) return *refused;
  const auto published = writer_->Publish();
  if (!published) return Fail(published.error());
  writer_.reset();
  // Counted by the store now.
  ReleaseHeld();
  Response answer = StoredAnswer(id_, published->size, log_);
  if (auto expires = ExpiresValue(*published, retention_)) {
    answer.headers.emplace_back(kExpiresHeader, std::move(*expires));
  }
  return answer;
}

Response handleUpload(const Request& request, DropStore& store, const Logger& log,
                      UploadPolicy* policy, std::optional<std::chrono::nanoseconds> retention) {
  if (request.method != "POST") {
    return ErrorResponse(405, "Method not allowed");
  }
  UploadSink sink(store, log, policy, request, retention);
  if (auto refused = sink.Early()) return *refused;
  if (request.bodyOutcome == BodyOutcome::kOk) {
    if (auto refused = sink.Take(request.body)) return *refused;
  }
  return sink.End(request.bodyOutcome);
}

bool IsDownloadMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

Response StreamDownload(const Request& request, DropStore& store, const Logger& log,
                        std::optional<std::chrono::nanoseconds> retention) {
  if (!IsDownloadMethod(request.method)) {
    Response response = ErrorResponse(405, "Method not allowed");
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }
  const std::string_view id = RequestedDropId(request);
  if (id.empty()) {
    return NotFoundAnswer();
  }
  // HEAD only looks: its answer has no body, so consuming the drop would lose it.
  if (request.method == "HEAD") {
    const auto metadata = store.Peek(id);
    if (!metadata) return DownloadFailedAnswer(metadata.error(), log);
    Response response;
    response.headLength = metadata->size;
    // Lets the page say what it will receive before taking the drop.
    if (metadata->firstByte) {
      const bool chunked =
          crypto::SealedFormatOf(*metadata->firstByte) == crypto::SealedFormat::kV2;
      response.headers.emplace_back("Korvel-Format", chunked ? "2" : "1");
    }
    if (auto expires = ExpiresValue(*metadata, retention)) {
      response.headers.emplace_back(kExpiresHeader, std::move(*expires));
    }
    return response;
  }
  // A drop kept with a claim hash goes only to the one who shows its token.
  auto reader = store.Take(id, ClaimTokenCheck(FindHeader(request.headers, kClaimHeader)));
  if (!reader) return DownloadFailedAnswer(reader.error(), log);
  const std::uint64_t size = (*reader)->Metadata().size;
  // A larger drop is streamed from its first byte: a copy of its start would be held as long
  // as a client that stops reading keeps the answer waiting.
  const auto first = static_cast<std::size_t>(size <= kWholeDropUpTo ? size : 0);
  Response response;
  if (!ReadInto(**reader, response.body, first)) {
    // Already taken: the drop is lost either way, and a torn copy must not pass as the drop.
    return ErrorResponse(500, "Read error");
  }
  // Even a drop read whole stays with the answer: the listener lets go of it (closing the file,
  // which may wait on the device) once the answer is on its way.
  response.rest = std::make_shared<DropSource>(std::move(*reader), size - first, log);
  LogBurnt(id, log);
  return response;
}

Response handleDownload(const Request& request, DropStore& store, const Logger& log) {
  Response response = StreamDownload(request, store, log);
  if (response.rest) {
    const auto rest = std::exchange(response.rest, nullptr);
    const auto size = response.body.size() + static_cast<std::size_t>(rest->Left());
    base::ReserveLarge(response.body, size);
    std::size_t filled = response.body.size();
    response.body.resize(size);
    while (filled < size) {
      const auto got = rest->Read(std::span(response.body).subspan(filled));
      if (!got) return ErrorResponse(500, "Read error");
      filled += *got;
    }
  }
  return response;
}

}  // namespace korvel::server
