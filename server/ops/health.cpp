#include "server/ops/health.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/random.hpp"
#include "server/http/request_target.hpp"
#include "server/store/drop_id.hpp"

namespace korvel::server {
namespace {

constexpr std::string_view kProbeBytes = "korvel health probe";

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
      break;
  }
  return "input/output error";
}

// Stores, publishes, takes and reads back one small drop under `id`; the step that failed, if
// one did. A writer or reader left behind by a failure cleans up after itself as it goes.
std::optional<HealthFailure> ProbeAt(DropStore& store, const std::string& id) {
  auto writer = store.Create(id, {});
  if (!writer) return HealthFailure{"create", std::move(writer.error())};
  if (auto written = (*writer)->Write(kProbeBytes); !written) {
    return HealthFailure{"write", std::move(written.error())};
  }
  if (auto published = (*writer)->Publish(); !published) {
    return HealthFailure{"publish", std::move(published.error())};
  }
  auto reader = store.Take(id, {});
  if (!reader) return HealthFailure{"take", std::move(reader.error())};
  std::array<char, kProbeBytes.size() + 1> back{};
  std::size_t filled = 0;
  while (filled < back.size()) {
    const auto got = (*reader)->Read(std::span(back).subspan(filled));
    if (!got) return HealthFailure{"read", std::move(got.error())};
    if (*got == 0) break;
    filled += *got;
  }
  if (std::string_view(back.data(), filled) != kProbeBytes) {
    return HealthFailure{"read", {StorageErrorKind::kIo, "read back other bytes than written"}};
  }
  return std::nullopt;
}

// A probe under the first free probe ID from a random one on: a slot is taken while another
// server's check on a shared store uses it, or when a failed check of ours left its drop.
std::optional<HealthFailure> Probe(DropStore& store) {
  std::uint8_t first = 0;
  crypto::SecureRandomBytes(std::span(&first, 1));
  std::optional<HealthFailure> failure;
  for (std::size_t i = 0; i < kProbeSlots; ++i) {
    failure = ProbeAt(store, ProbeDropId((first + i) % kProbeSlots));
    if (!failure || failure->error.kind != StorageErrorKind::kExists) break;
  }
  return failure;
}

}  // namespace

bool IsHealthRequest(const Request& request) {
  const auto parts = SplitTarget(request.target);
  return parts && parts->path == "/healthz";
}

HealthCheck::HealthCheck(DropStore& store, const Logger& log, Clock clock)
    : store_(store),
      log_(log),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<HealthFailure> HealthCheck::Check() {
  // Probes that come together wait here for one check and share its result.
  const std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (checkedAt_ && now - *checkedAt_ < kFreshFor) return lastFailure_;
  const bool wasFailing = checkedAt_ && lastFailure_;
  lastFailure_ = Probe(store_);
  // Fresh from when it is known: the probes that queued behind a slow check (a stalled device)
  // share its result, rather than each checking again in turn once the device is back.
  checkedAt_ = clock_();
  if (lastFailure_ && !wasFailing) {
    log_.Log("Health check failed: " + std::string(lastFailure_->step) + ": " +
             lastFailure_->error.message);
  } else if (!lastFailure_ && wasFailing) {
    log_.Log("Health check passed again");
  }
  return lastFailure_;
}

std::size_t HealthCheck::RemoveLeftovers() {
  const std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (std::size_t slot = 0; slot < kProbeSlots; ++slot) {
    // The reader goes at once, and with it the drop.
    if (store_.Take(ProbeDropId(slot), {})) ++removed;
  }
  return removed;
}

Response HealthCheck::Answer(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return ErrorResponse(405, "Method not allowed");
  }
  const auto failure = Check();
  if (failure) {
    Response response =
        ErrorResponse(503, "storage unavailable: " + std::string(failure->step) + " failed (" +
                               std::string(KindText(failure->error.kind)) + ")");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  }
  Response response = ErrorResponse(200, "ok");
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace korvel::server
