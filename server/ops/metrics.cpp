/*
 * Sorts each finished exchange into counters and writes all counters out as text on request.
 * Exchanged finds the route from the target, turns the status into a slot of that route's result
 * table, and adds to the slot, the byte totals and the route's duration histogram. Render walks
 * the same tables to label the slots, so a row's position is what ties a counter to its name.
 */
#include "server/ops/metrics.hpp"

#include <cstdio>
#include <string_view>

#include "server/drop/router.hpp"

namespace korvel::server {
namespace {

struct Result {
  int status;
  std::string_view name;
};

// The answers each route is counted by, in rendering order; anything else is "other", the last.
constexpr std::array<Result, Metrics::kResults - 1> kUploadResults = {{
    {200, "stored"},
    {413, "too_large"},
    {507, "insufficient_storage"},
    {429, "rate_limited"},
    {405, "method_not_allowed"},
    {400, "bad_request"},
    {403, "refused"},
    {500, "storage_error"},
    {503, "unavailable"},
}};
// A download's 200 is "served"; a HEAD's 200 only looked and is counted apart.
constexpr std::size_t kLooked = Metrics::kResults - 2;
// The "looked" row must stay last, at index 8, because kLooked is computed as kResults - 2 and not
// searched for. Its status 0 is a placeholder: Exchanged picks the row directly for a HEAD
// answered 200.
constexpr std::array<Result, Metrics::kResults - 1> kDownloadResults = {{
    {200, "served"},
    {404, "not_found"},
    {403, "refused"},
    {429, "rate_limited"},
    {405, "method_not_allowed"},
    {400, "bad_request"},
    {500, "read_error"},
    {503, "unavailable"},
    {0, "looked"},
}};
// Indexed by the numeric value of Route, so the order must match the enum's.
constexpr std::string_view kRouteNames[Metrics::kRoutes] = {"upload", "download", "other"};

// Returns the row's position, which is also the counter's slot: an upload's 413 gives 1, and 431
// becomes 400 and gives 5 in either table. A status without a row gives 9, one past the table and
// the last slot of the counters.
std::size_t ResultIndex(const std::array<Result, Metrics::kResults - 1>& results, int status) {
  // A header too large is as malformed as a bad one, as far as counting goes.
  if (status == 431) status = 400;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].status == status) return i;
  }
  return Metrics::kResults - 1;
}

// Keeps nine significant digits and drops trailing zeros: 1500000000 becomes "1.5". A very long
// total therefore loses its finest digits in the text, though not in the counter.
std::string Seconds(std::uint64_t nanoseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(nanoseconds) / 1e9);
  return text;
}

// Gives the shortest usual form, "0.005" or "10", where std::to_string would write "0.005000". The
// text becomes the le label, which is part of a series' identity, so changing the format would
// start new series.
std::string Bound(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Meant for integers, which std::to_string writes exactly; a double would be cut to six decimals.
// Labels arrive already formatted and are not escaped here, so they must hold no raw quotes,
// backslashes or newlines.
template <typename Number>
void Sample(std::string& out, std::string_view name, std::string_view labels, Number value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

}  // namespace

// Revocations, redirects, pages and unknown targets share kOther, which has durations but no
// result counters. With no default case, a compiler can warn when a new RouteKind is left out.
Metrics::Route MetricsRouteOf(const Request& request) {
  switch (Resolve(request.target).kind) {
    case RouteKind::kUpload:
      return Metrics::Route::kUpload;
    case RouteKind::kDownload:
      return Metrics::Route::kDownload;
    case RouteKind::kRevoke:
    case RouteKind::kRedirect:
    case RouteKind::kPage:
    case RouteKind::kNotFound:
      break;
  }
  return Metrics::Route::kOther;
}

void Metrics::Exchanged(const Request& request, int status, std::chrono::nanoseconds took,
                        std::uint64_t bodyIn, std::uint64_t bodyOut) {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  const Route route = MetricsRouteOf(request);
  // Bytes are the drops' own: what uploads bring and downloads take away.
  if (route == Route::kUpload) {
    answers_[0][ResultIndex(kUploadResults, status)].fetch_add(1, kRelaxed);
    bytesIn_.fetch_add(bodyIn, kRelaxed);
  } else if (route == Route::kDownload) {
    // Only a successful HEAD is set apart; one answered 404 counts as "not_found" like a GET.
    const std::size_t result =
        status == 200 && request.method == "HEAD" ? kLooked : ResultIndex(kDownloadResults, status);
    answers_[1][result].fetch_add(1, kRelaxed);
    // The body of an error answer is not drop content, so it stays out of the total.
    if (status == 200) bytesOut_.fetch_add(bodyOut, kRelaxed);
  }

  Histogram& histogram = durations_[static_cast<std::size_t>(route)];
  const double seconds = std::chrono::duration<double>(took).count();
  // Adds to the first bucket whose bound is not below the duration: 0.03 s goes to the 0.05 bucket
  // alone. Without the break it would also enter each larger one, and Render's running sum would
  // count it repeatedly. A 12 s request fits no bucket and shows only in count.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      histogram.buckets[i].fetch_add(1, kRelaxed);
      break;
    }
  }
  histogram.count.fetch_add(1, kRelaxed);
  // A negative duration adds zero; cast straight to unsigned, it would wrap to a huge number and
  // ruin the sum.
  histogram.sumNanoseconds.fetch_add(
      static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)), kRelaxed);
}

void Metrics::Swept(const SweptEntry& entry) {
  if (entry.error) {
    sweepFailures_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  sweepRemoved_.fetch_add(1, std::memory_order_relaxed);
  // An unfinished upload was never published and so never raised the gauge; lowering it here would
  // make the gauge drift down.
  if (!entry.unfinished) DropGone();
}

std::string Metrics::Render() const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  std::string out;
  const auto byResult = [&](std::string_view name, std::string_view help,
                            const std::array<Result, kResults - 1>& results,
                            const std::array<Counter, kResults>& counts) {
    Head(out, name, "counter", help);
    // Writes a line for each slot, zeros included, so a series exists before its first event. The
    // last slot has no table row and takes the name "other".
    for (std::size_t i = 0; i < kResults; ++i) {
      const std::string_view result = i < results.size() ? results[i].name : "other";
      Sample(out, name, "result=\"" + std::string(result) + "\"", counts[i].load(kRelaxed));
    }
  };
  byResult("korvel_uploads_total", "Uploads answered, by result.", kUploadResults, answers_[0]);
  byResult("korvel_downloads_total", "Downloads answered, by result.", kDownloadResults,
           answers_[1]);

  Head(out, "korvel_received_bytes_total", "counter", "Upload body bytes received.");
  Sample(out, "korvel_received_bytes_total", "", bytesIn_.load(kRelaxed));
  Head(out, "korvel_sent_bytes_total", "counter", "Drop bytes sent by downloads.");
  Sample(out, "korvel_sent_bytes_total", "", bytesOut_.load(kRelaxed));
  Head(out, "korvel_drops_stored", "gauge", "Drops held by the store.");
  // The signed counter can dip below zero for a moment: a drop may be taken after its publish
  // succeeds but before DropStored runs. Such a dip is shown as 0.
  Sample(out, "korvel_drops_stored", "", std::max<std::int64_t>(dropsStored_.load(kRelaxed), 0));
  Head(out, "korvel_connections_open", "gauge", "Client connections open.");
  Sample(out, "korvel_connections_open", "",
         std::max<std::int64_t>(connectionsOpen_.load(kRelaxed), 0));

  constexpr std::string_view kDuration = "korvel_request_duration_seconds";
  Head(out, kDuration, "histogram",
       "Time from a request's header to the end of its answer, by route.");
  for (std::size_t route = 0; route < kRoutes; ++route) {
    const Histogram& histogram = durations_[route];
    const std::string label = "route=\"" + std::string(kRouteNames[route]) + "\"";
    // Read without a lock: +Inf and _count take the larger of the count and the buckets' sum,
    // so a request counted between the reads never leaves a bucket above them.
    const std::uint64_t count = histogram.count.load(kRelaxed);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      // Turns separate buckets into the cumulative ones the format wants: 2, 0, 1 is written as 2,
      // 2, 3. If count is 5, the two requests slower than the last bound appear in +Inf.
      cumulative += histogram.buckets[i].load(kRelaxed);
      Sample(out, std::string(kDuration) + "_bucket", label + ",le=\"" + Bound(kBuckets[i]) + "\"",
             cumulative);
    }
    Sample(out, std::string(kDuration) + "_bucket", label + ",le=\"+Inf\"",
           std::max(cumulative, count));
    // Written by hand because Seconds returns text, which Sample cannot take.
    out.append(kDuration).append("_sum{").append(label).append("} ");
    out.append(Seconds(histogram.sumNanoseconds.load(kRelaxed))).append("\n");
    Sample(out, std::string(kDuration) + "_count", label, std::max(cumulative, count));
  }

  Head(out, "korvel_revoked_total", "counter", "Drops removed by their sender's revoke token.");
  Sample(out, "korvel_revoked_total", "", revoked_.load(kRelaxed));
  Head(out, "korvel_sweep_removed_total", "counter",
       "Expired drops and unfinished uploads the sweep removed.");
  Sample(out, "korvel_sweep_removed_total", "", sweepRemoved_.load(kRelaxed));
  Head(out, "korvel_sweep_failures_total", "counter",
       "Entries the sweep failed to remove, and sweeps that could not look at the store.");
  Sample(out, "korvel_sweep_failures_total", "", sweepFailures_.load(kRelaxed));
  return out;
}

}  // namespace korvel::server
