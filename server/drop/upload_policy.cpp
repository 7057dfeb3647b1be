/*
 * Decides whether an upload may start and whether its bytes fit. PolicySettingsOf turns the
 * operator's settings into the PolicySettings a policy is built from; Admit then judges a
 * request's header, while Reserve and Release keep inFlight_, the bytes held for uploads not yet
 * counted as stored. A Reserve that said true needs one Release of the same size, or that room
 * stays lost to later uploads. Connections share the limiter, the in-flight count and the two
 * repeated logs.
 */
#include "server/drop/upload_policy.hpp"

#include <string>
#include <utility>

#include "server/drop/claim_headers.hpp"
#include "server/drop/expiry_headers.hpp"

namespace korvel::server {
namespace {

Response Refusal(int status, std::string_view message) {
  Response response = ErrorResponse(status, message);
  // The body is left unread: the connection cannot carry another request.
  response.closeAfter = true;
  return response;
}

// A negative setting must stop at 0 before the cast: -1 would turn into 2^64 - 1, a floor no
// device could meet.
std::uint64_t Bytes(std::int64_t value) {
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

}  // namespace

PolicySettings PolicySettingsOf(const AdmissionSettings& settings, const Logger& log) {
  PolicySettings policy;
  policy.quota = {Bytes(settings.minFreeSpace), Bytes(settings.maxStorage)};
  if (!settings.uploadRate.empty()) {
    policy.rate = ParseUploadRate(settings.uploadRate);
    if (!policy.rate) {
      log.Log("Invalid upload_rate \"" + settings.uploadRate + "\", uploads are not rate limited");
    }
  }
  std::string problems;
  policy.proxies = TrustedProxies::Parse(settings.trustedProxies, problems);
  if (!problems.empty()) log.Log("Invalid trusted_proxies entries, left out: " + problems);
  return policy;
}

UploadPolicy::UploadPolicy(PolicySettings settings, const Logger& log,
                           std::function<Clock::time_point()> clock)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      rateLimited_(log, clock_),
      insufficient_(log, clock_) {
  if (settings_.rate) limiter_.emplace(*settings_.rate, settings_.rateCapacity);
}

std::expected<DropAttributes, Response> UploadPolicy::Admit(const Request& request) {
  DropAttributes attributes;
  // The headers are judged before the limiter, so a malformed upload gets its 400 without using up
  // any of its client's rate.
  if (const auto claimHash = FindHeader(request.headers, kClaimHashHeader)) {
    auto hash = DecodeClaimHash(*claimHash);
    if (!hash) return std::unexpected(Refusal(400, "Invalid claim hash"));
    attributes.claimHash = std::move(*hash);
  }
  if (const auto revokeHash = FindHeader(request.headers, kRevokeHashHeader)) {
    auto hash = DecodeClaimHash(*revokeHash);
    if (!hash) return std::unexpected(Refusal(400, "Invalid revoke hash"));
    attributes.revokeHash = std::move(*hash);
  }
  if (const auto expire = FindHeader(request.headers, kExpireHeader)) {
    const auto asked = ParseExpire(*expire);
    if (!asked) return std::unexpected(Refusal(400, "Invalid expiry"));
    // Held to the retention by the upload, which knows it.
    attributes.lifetime = LifetimeWithin(*asked, std::nullopt);
  }
  if (!limiter_) return attributes;
  // A peer that does not parse becomes a value-initialized address, so such peers share one count
  // instead of escaping the limit.
  const AddressBytes peer = ParseAddress(request.peer).value_or(AddressBytes{});
  const AddressBytes client = settings_.proxies.ClientOf(peer, request.headers);
  if (const auto wait = limiter_->Admit(client, clock_())) {
    rateLimited_.Log("Upload rejected: too many uploads from " + FormatAddress(client));
    Response response = Refusal(429, "Too Many Requests");
    response.headers.emplace_back("Retry-After", std::to_string(wait->count()));
    return std::unexpected(std::move(response));
  }
  return attributes;
}

StorageResult<bool> UploadPolicy::Reserve(DropStore& store, std::uint64_t bytes) {
  const QuotaLimits& quota = settings_.quota;
  StorageUsage usage;
  if (quota.minFreeSpace != 0 || quota.maxStorage != 0) {
    // Only the figures a set quota needs are asked for. A failure here returns before anything is
    // held, so the caller has nothing to release.
    auto asked =
        store.Usage({.storedBytes = quota.maxStorage != 0, .freeBytes = quota.minFreeSpace != 0});
    if (!asked) return std::unexpected(std::move(asked.error()));
    usage = *asked;
  }
  // Held first and checked after, so that two uploads racing for the last room cannot both win.
  // Uploads in flight will take their room from the device as surely as from the cap.
  const std::uint64_t held = inFlight_.fetch_add(bytes) + bytes;
  // With a floor of 200 and 300 free, 100 held still passes and 101 does not. A store that reports
  // no free space passes the floor.
  const bool aboveFloor = !usage.freeBytes || *usage.freeBytes >= quota.minFreeSpace + held;
  const bool underCap = quota.maxStorage == 0 || usage.storedBytes + held <= quota.maxStorage;
  if (!aboveFloor || !underCap) {
    inFlight_.fetch_sub(bytes);
    return false;
  }
  return true;
}

void UploadPolicy::Release(std::uint64_t bytes) { inFlight_.fetch_sub(bytes); }

Response UploadPolicy::InsufficientStorage() {
  insufficient_.Log("Upload rejected: insufficient storage");
  return Refusal(507, "Insufficient Storage");
}

}  // namespace korvel::server
