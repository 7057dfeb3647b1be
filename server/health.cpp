/*
 * Answers a health request by sending one small drop through the store's whole cycle and reporting
 * the first step that fails. Probe returns that step with the store's error, and Answer splits it:
 * the log gets the full message, the client only the step and a fixed text for the kind. The
 * failing_ flag carries the last outcome from one request to the next.
 */
#include "server/health.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/drop_id.hpp"
#include "server/request_target.hpp"

namespace korvel::server {
namespace {

constexpr std::string_view kProbeBytes = "korvel health probe";

// `step` is a view that owns nothing; Probe fills it from string literals only.
struct ProbeFailure {
  std::string_view step;
  StorageError error;
};

std::string_view KindText(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::kNotFound:
      return "not found";
    case StorageErrorKind::kRefused:
      return "refused";
    case StorageErrorKind::kExists:
      return "ID taken";
    case StorageErrorKind::kInvalidId:
      return "invalid ID";
    case StorageErrorKind::kUnsupported:
      return "not supported";
    case StorageErrorKind::kNoSpace:
      return "no space left";
    case StorageErrorKind::kUnavailable:
      return "unavailable";
    case StorageErrorKind::kIo:
      // Shares the final return with any value outside the enumeration.
      break;
  }
  return "input/output error";
}

// Stores, publishes, takes and reads back one small drop; the step that failed, if one did. A
// writer or reader left behind by a failure cleans up after itself as it goes.
std::optional<ProbeFailure> Probe(DropStore& store) {
  const std::string id = NewDropId();
  auto writer = store.Create(id, {});
  if (!writer) return ProbeFailure{"create", std::move(writer.error())};
  if (auto written = (*writer)->Write(kProbeBytes); !written) {
    return ProbeFailure{"write", std::move(written.error())};
  }
  if (auto published = (*writer)->Publish(); !published) {
    return ProbeFailure{"publish", std::move(published.error())};
  }
  auto reader = store.Take(id, {});
  if (!reader) return ProbeFailure{"take", std::move(reader.error())};
  // One byte longer than the 19 probe bytes, so a drop that comes back too long fills 20 and fails
  // the comparison instead of being cut to a match.
  std::array<char, kProbeBytes.size() + 1> back{};
  std::size_t filled = 0;
  while (filled < back.size()) {
    const auto got = (*reader)->Read(std::span(back).subspan(filled));
    if (!got) return ProbeFailure{"read", std::move(got.error())};
    // Zero bytes mark the end; shorter reads before it add up in `filled`.
    if (*got == 0) break;
    filled += *got;
  }
  if (std::string_view(back.data(), filled) != kProbeBytes) {
    return ProbeFailure{"read", {StorageErrorKind::kIo, "read back other bytes than written"}};
  }
  return std::nullopt;
}

}  // namespace

bool IsHealthRequest(const Request& request) {
  const auto parts = SplitTarget(request.target);
  return parts && parts->path == "/healthz";
}

Response HealthCheck::Answer(const Request& request) {
  // Refused before the probe, so other methods never touch the store.
  if (request.method != "GET" && request.method != "HEAD") {
    return ErrorResponse(405, "Method not allowed");
  }
  const auto failure = Probe(store_);
  if (failure) {
    // exchange returns the previous value, so among concurrent failures only the one that flips
    // the flag logs.
    if (!failing_.exchange(true)) {
      log_.Log("Health check failed: " + std::string(failure->step) + ": " +
               failure->error.message);
    }
    Response response =
        ErrorResponse(503, "storage unavailable: " + std::string(failure->step) + " failed (" +
                               std::string(KindText(failure->error.kind)) + ")");
    // Keeps caches from answering a later check with this result.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  }
  if (failing_.exchange(false)) log_.Log("Health check passed again");
  Response response = ErrorResponse(200, "ok");
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace korvel::server
