// The service's counters for monitoring: requests by route and result, body bytes in and out,
// drops held, connections open, request durations, drops revoked, sweep removals and failures.
// Render writes them in the Prometheus text exposition format (version 0.0.4).
//
// Nothing here names a drop, a file or a client: results are counted by kind only. Every
// counter is a relaxed atomic, so any thread may count and render at any time without a lock;
// a rendering taken while requests run may mix counts from moments a few instructions apart.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "server/http/exchange_observer.hpp"
#include "server/http/http_types.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

// The listener reports to it as its ExchangeObserver.
class Metrics final : public ExchangeObserver {
 public:
  // What a request was for; uploads and downloads are also counted by result.
  enum class Route { kUpload, kDownload, kOther };
  static constexpr std::size_t kRoutes = 3;
  static constexpr std::size_t kResults = 10;
  // Upper bounds of the duration buckets, in seconds; +Inf is implied.
  static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10};

  void ConnectionOpened() override { connectionsOpen_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() override { connectionsOpen_.fetch_sub(1, std::memory_order_relaxed); }

  // Bytes count for uploads (in) and served downloads (out) only.
  void Exchanged(const Request& request, int status, std::chrono::nanoseconds took,
                 std::uint64_t bodyIn, std::uint64_t bodyOut) override;

  // The drops the store holds: counted once at start, then kept by stores, takes and sweeps.
  void SetDropsStored(std::int64_t count) { dropsStored_.store(count, std::memory_order_relaxed); }
  void DropStored() { dropsStored_.fetch_add(1, std::memory_order_relaxed); }
  void DropGone() { dropsStored_.fetch_sub(1, std::memory_order_relaxed); }
  void DropRevoked() {
    DropGone();
    revoked_.fetch_add(1, std::memory_order_relaxed);
  }

  // One entry a sweep removed or failed to remove; a sweep that could not look at all.
  void Swept(const SweptEntry& entry);
  void SweepFailed() { sweepFailures_.fetch_add(1, std::memory_order_relaxed); }

  std::string Render() const;

 private:
  using Counter = std::atomic<std::uint64_t>;

  struct Histogram {
    std::array<Counter, kBuckets.size()> buckets{};  // not cumulative; summed when rendered
    Counter count{0};
    Counter sumNanoseconds{0};
  };

  std::array<std::array<Counter, kResults>, 2> answers_{};  // uploads, downloads by result
  std::array<Histogram, kRoutes> durations_{};
  Counter bytesIn_{0};
  Counter bytesOut_{0};
  std::atomic<std::int64_t> dropsStored_{0};
  std::atomic<std::int64_t> connectionsOpen_{0};
  Counter revoked_{0};
  Counter sweepRemoved_{0};
  Counter sweepFailures_{0};
};

// The route a request target takes, as counted above.
Metrics::Route MetricsRouteOf(const Request& request);

}  // namespace korvel::server
