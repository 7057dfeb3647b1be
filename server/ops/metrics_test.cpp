/*
 * Feeds made-up exchanges to a Metrics object and checks the text page it renders. The first test
 * gives each case a fresh object and expects a single result counter to move; the second puts four
 * exchanges into one object and checks the byte totals and the duration histogram. Both compare
 * samples up to the closing newline, so that an expected 1 is not met by 10.
 */
#include "server/ops/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::server {
namespace {

using namespace std::chrono_literals;

Request RequestFor(std::string method, std::string target) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  return request;
}

// Each answer lands under its route's result, and only there.
TEST(Metrics, CountsEachAnswerUnderItsRouteAndResult) {
  constexpr const char* kId = "/download/0123abcd-4567-4890-abcd-ef0123456789";
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string sample;  // the line that must read 1
  };
  const Case cases[] = {
      {"POST", "/upload", 200, R"(korvel_uploads_total{result="stored"})"},
      {"POST", "/upload?x=1", 413, R"(korvel_uploads_total{result="too_large"})"},
      {"POST", "/upload", 507, R"(korvel_uploads_total{result="insufficient_storage"})"},
      {"POST", "/upload", 429, R"(korvel_uploads_total{result="rate_limited"})"},
      {"PUT", "/upload", 405, R"(korvel_uploads_total{result="method_not_allowed"})"},
      {"POST", "/upload", 431, R"(korvel_uploads_total{result="bad_request"})"},
      {"POST", "/upload", 500, R"(korvel_uploads_total{result="storage_error"})"},
      {"POST", "/upload", 418, R"(korvel_uploads_total{result="other"})"},
      {"GET", kId, 200, R"(korvel_downloads_total{result="served"})"},
      {"HEAD", kId, 200, R"(korvel_downloads_total{result="looked"})"},
      {"GET", "/download/nothing", 404, R"(korvel_downloads_total{result="not_found"})"},
      {"GET", kId, 500, R"(korvel_downloads_total{result="read_error"})"},
      {"GET", kId, 403, R"(korvel_downloads_total{result="refused"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    // A new object for each case keeps counts from adding up across cases, so the expected sample
    // reads exactly 1.
    Metrics metrics;
    metrics.Exchanged(RequestFor(c.method, c.target), c.status, 1ms, 0, 0);
    const std::string page = metrics.Render();
    EXPECT_NE(page.find(c.sample + " 1\n"), std::string::npos) << page;
    // Nothing else moved: exactly one answer counter reads 1.
    std::size_t ones = 0;
    // The first space after a match ends the labels, and the three characters from there equal "
    // 1\n" only for a value of exactly 1. Stepping `at` on by one keeps the next search from
    // finding the same sample again.
    for (std::size_t at = 0; (at = page.find("_total{result=", at)) != std::string::npos; ++at) {
      ones += page.compare(page.find(' ', at), 3, " 1\n") == 0;
    }
    EXPECT_EQ(ones, 1u) << page;
  }
}

TEST(Metrics, BytesAreTheDropsAndDurationsFallInTheirBuckets) {
  Metrics metrics;
  // 30 ms is 0.03 s: over the 0.025 bound and under 0.05, so the first bucket stays 0 and the
  // second reads 1. The 36 bytes of the answer must not show up in the sent total.
  metrics.Exchanged(RequestFor("POST", "/upload"), 200, 30ms, 1000, 36);
  // Buckets are cumulative. 20 s is past the last finite bound checked, so le="10" counts only the
  // 1 ms request below, +Inf counts both, and the sum is 20 + 0.001 = 20.001.
  metrics.Exchanged(RequestFor("GET", "/download/x"), 200, 20s, 0, 700);
  metrics.Exchanged(RequestFor("GET", "/download/x"), 404, 1ms, 0, 31);  // an error text
  metrics.Exchanged(RequestFor("GET", "/healthz"), 200, 1ms, 0, 3);
  const std::string page = metrics.Render();
  for (const char* want : {
           "\nkorvel_received_bytes_total 1000\n",
           "\nkorvel_sent_bytes_total 700\n",
           "\nkorvel_request_duration_seconds_bucket{route=\"upload\",le=\"0.025\"} 0\n",
           "\nkorvel_request_duration_seconds_bucket{route=\"upload\",le=\"0.05\"} 1\n",
           "\nkorvel_request_duration_seconds_bucket{route=\"download\",le=\"10\"} 1\n",
           "\nkorvel_request_duration_seconds_bucket{route=\"download\",le=\"+Inf\"} 2\n",
           "\nkorvel_request_duration_seconds_sum{route=\"download\"} 20.001\n",
           "\nkorvel_request_duration_seconds_count{route=\"other\"} 1\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << page;
  }
}

}  // namespace
}  // namespace korvel::server
