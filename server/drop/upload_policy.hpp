// What an upload must pass before its body is stored: well-formed claim-hash, revoke-hash and
// expiry headers, the rate limit of its client, and the storage quotas (enough free space left
// beside it, and the stored drops plus the uploads in flight within the cap).
//
// Refusals are answers ready to send (400, 429 with Retry-After, 507), each closing the
// connection since the body is left unread, with a log line for 429 and 507: the first of each
// second as it stands, the rest of that second counted on the next (see RepeatedLog).
// Thread-safe: one policy serves every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/core/log.hpp"
#include "server/core/repeated_log.hpp"
#include "server/drop/client_address.hpp"
#include "server/drop/upload_rate.hpp"
#include "server/http/http_types.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

// The admission settings as the operator wrote them: quotas in bytes (a negative one counts as
// 0; maxStorage 0 is no cap), the rate per client address ("60/m"; empty is off), and the
// proxies whose X-Forwarded-For is believed (addresses and CIDR ranges).
struct AdmissionSettings {
  std::int64_t minFreeSpace = 268435456;
  std::int64_t maxStorage = 0;
  std::string uploadRate{};
  std::vector<std::string> trustedProxies{};
};

struct QuotaLimits {
  std::uint64_t minFreeSpace = 268435456;  // bytes to leave free on the device
  std::uint64_t maxStorage = 0;            // bytes all drops may hold; 0: no cap
};

struct PolicySettings {
  QuotaLimits quota;
  std::optional<UploadRate> rate;  // none: no rate limit
  TrustedProxies proxies;
  std::size_t rateCapacity = RateLimiter::kDefaultCapacity;
};

// The policy `settings` ask for; a bad upload_rate or trusted_proxies entry is logged and left
// out ("Invalid upload_rate ..."), so the limit is off or the entry untrusted.
PolicySettings PolicySettingsOf(const AdmissionSettings& settings, const Logger& log);

class UploadPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // `log` must outlive the policy.
  UploadPolicy(PolicySettings settings, const Logger& log,
               std::function<Clock::time_point()> clock);

  // The verdict on an upload from its header alone (no storage is touched): the attributes to
  // store it with (its lifetime as asked, not yet held to the retention), or the refusal. Counts
  // the upload against its client's rate when admitted.
  std::expected<DropAttributes, Response> Admit(const Request& request);

  // Holds `bytes` of room for an upload in flight and says true when storing them keeps within
  // the quotas (the free space left above the floor, and the cap, each less every upload in
  // flight); otherwise holds nothing and says false. Fails when the store cannot tell its usage.
  StorageResult<bool> Reserve(DropStore& store, std::uint64_t bytes);
  // Gives back room held by Reserve: the upload ended or its bytes are counted as stored now.
  void Release(std::uint64_t bytes);

  // The answer to an upload that Reserve turned away.
  Response InsufficientStorage();

 private:
  const PolicySettings settings_;
  const std::function<Clock::time_point()> clock_;
  std::optional<RateLimiter> limiter_;
  std::atomic<std::uint64_t> inFlight_{0};
  RepeatedLog rateLimited_;
  RepeatedLog insufficient_;
};

}  // namespace korvel::server
