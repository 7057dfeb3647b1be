// The drop protocol over a DropStore: uploads are stored unread under a fresh drop ID, a download
// hands the stored bytes out once and the store forgets them.
//
// Failures become error responses (405, 413, 400 for a body that broke off, 404, 503, 500; with
// an UploadPolicy also 400, 429 and 507; 403 for a drop whose claim token is wrong or missing),
// with the log lines of the protocol; nothing throws for a request's sake. A failing secure
// random source ends the process (see crypto/random.hpp). Every call blocks on the store: run
// them in a blocking region (server/core/blocking_monitor.hpp). Thread-safe: concurrent downloads
// of one drop are settled by the store, so exactly one of them is served.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/log.hpp"
#include "server/drop/upload_policy.hpp"
#include "server/http/http_types.hpp"
#include "server/store/drop_id.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

// handleDownload, with a drop larger than kWholeDropUpTo answered from its reader as it is
// read: the body holds the first piece and `rest` the remainder, which logs a read failure.
// A taken drop's `rest` is set even when nothing remains in it, to be let go after the answer.
// HEAD of a drop also names when it expires ("Korvel-Expires"): its own expiry, or given the
// retention, the earlier of that and its time plus the retention.
Response StreamDownload(const Request& request, DropStore& store, const Logger& log,
                        std::optional<std::chrono::nanoseconds> retention = std::nullopt);
inline constexpr std::size_t kWholeDropUpTo = 64 * 1024;

// POST "/upload": stores request.body under a new drop ID and answers it; with a policy, only
// what it admits. The answer names when the drop expires, as HEAD does.
Response handleUpload(const Request& request, DropStore& store, const Logger& log,
                      UploadPolicy* policy = nullptr,
                      std::optional<std::chrono::nanoseconds> retention = std::nullopt);

// An upload's body stored as it arrives, under a drop ID drawn when the first piece comes: the
// drop is published, logged and answered at the end of a whole body, and discarded after a
// failure, a refused body or a vanished client (and when the sink is destroyed unpublished).
// With a policy, the upload of `request` is judged from its header when the sink is made (see
// Early), and its bytes are held against the quotas before they are written: all of a declared
// length at once, a chunked body piece by piece. A lifetime the upload asks for is kept only
// when shorter than `retention`. Blocks on the store, apart from making it.
class UploadSink final : public BodySink {
 public:
  UploadSink(DropStore& store, const Logger& log, UploadPolicy* policy, const Request& request,
             std::optional<std::chrono::nanoseconds> retention = std::nullopt);
  ~UploadSink() override;
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  std::optional<Response> Take(std::span<const char> piece) override;
  Response End(BodyOutcome outcome) override;
  std::optional<Response> Early() override { return early_; }

 private:
  // Holds room for `bytes` more; an answer when the quotas or the store say no.
  std::optional<Response> Hold(std::uint64_t bytes);
  // Gives back the room held.
  void ReleaseHeld();
  // Starts the writer if none is open yet; an answer when that fails.
  std::optional<Response> Begin();
  // Discards what was written and answers `error`.
  Response Fail(const StorageError& error);

  DropStore& store_;
  const Logger& log_;
  std::string id_;
  std::unique_ptr<DropWriter> writer_;
  std::optional<Response> failed_;
  UploadPolicy* policy_ = nullptr;
  std::optional<std::chrono::nanoseconds> retention_;
  DropAttributes attributes_;
  std::optional<std::uint64_t> declared_;  // the body's declared length
  std::uint64_t held_ = 0;                 // room held with the policy
  std::optional<Response> early_;          // the policy's refusal
};

// GET "/download/ID": answers the stored bytes and takes the drop; HEAD answers the same status
// and body size without taking anything, with "Korvel-Format" ("1" or "2") when the store can
// read the drop's first byte. Every other method is 405 (naming GET and HEAD in
// "Allow") and leaves the drop: a browser's preflight or a crawler's probe must not burn it.
Response handleDownload(const Request& request, DropStore& store, const Logger& log);

// True for the methods a download answers: exactly "GET" and "HEAD".
bool IsDownloadMethod(std::string_view method);

// The answers and log lines shared by the whole-body handlers and the listener's streamed
// transfers, so that both say the same thing byte for byte.
Response TooLargeAnswer(const Logger& log);
// An upload whose body broke off (BodyOutcome::kBroken): 400, logged as abandoned.
Response AbandonedAnswer(const Logger& log);
Response StoredAnswer(const std::string& id, std::uint64_t size, const Logger& log);
// A failed upload: 503 "Storage unavailable" when the store cannot be reached, else 500.
Response StorageFailedAnswer(const StorageError& error, const Logger& log);
// The drop ID a download asks for, or empty when the path names no drop (or a health probe).
std::string_view RequestedDropId(const Request& request);
// A failed Take or Stat: 404 for a missing drop, 403 for a refused claim, 503 (logged) for an
// unreachable store, 500 "Read error" for the rest.
Response DownloadFailedAnswer(const StorageError& error, const Logger& log);
void LogBurnt(std::string_view id, const Logger& log);

}  // namespace korvel::server
