// The admin port's /metrics, read by the reference parser of the Prometheus text format, counts
// exactly the traffic sent, and /healthz answers on the main port; neither shows an ID or an
// address.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

// The admin port the server logged, or 0.
std::uint16_t AdminPort(ChildProcess& process) {
  // The awaited text ends with the newline of the log line, so the port digits before it are
  // complete when the log is read; stopping earlier could catch a number cut short.
  if (!process.WaitForOutput(" at /metrics\n", true)) return 0;
  std::smatch match;
  const std::string log = process.Stderr();
  // The match keeps iterators into the searched string, so the log is held in a named variable
  // that lives until the port is converted below.
  if (!std::regex_search(log, match, std::regex("Metrics listening on 127\\.0\\.0\\.1:(\\d+)"))) {
    return 0;
  }
  // The configuration asks for port 0 and the system picks a free one, so the log is where the
  // test learns it. A listening port is never 0, which leaves 0 free to mean failure.
  return static_cast<std::uint16_t>(std::stoi(match[1]));
}

// The samples of a metrics page as the reference parser reads them, one per line.
std::set<std::string> ParsedSamples(const std::string& page) {
  // The page reaches the parser through a file that the shell redirects to its standard input; the
  // bare name resolves because the command runs in this directory.
  TempDir dir;
  WriteFile(dir / "metrics.txt", page);
  const ProcessResult parsed =
      RunProcess({"/bin/sh", "-c",
                  std::string("/usr/bin/python3 ") + KORVEL_METRICS_PARSER + " < metrics.txt"},
                 {.cwd = dir.path(), .env = {}, .unsetEnv = {}, .stdinText = {}});
  // ASSERT_EQ would not compile in a function that returns a value, so a refusal is recorded and
  // the loop below still runs. Under the polling caller, one refused page fails the test even if a
  // later page parses.
  EXPECT_EQ(parsed.status, 0) << "the parser refused the page (is python3-prometheus-client "
                                 "installed?):\n"
                              << parsed.err << page;
  std::set<std::string> samples;
  std::size_t start = 0;
  // Only lines closed by a newline are taken. For "a 1\nb 2\n" the ends are 3 and 7; the search
  // from 8 then finds nothing and the loop stops.
  for (std::size_t end; (end = parsed.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    samples.insert(parsed.out.substr(start, end - start));
  }
  return samples;
}

// A failed exchange records a failure and yields an empty page, so a polling caller can carry on
// without dereferencing a missing response.
std::string MetricsPage(std::uint16_t adminPort) {
  const auto page = Exchange(adminPort, "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(page && page->status == 200);
  return page ? page->body : "";
}

TEST(Metrics, CountTheTrafficSentAndParseAsPrometheusText) {
  ServerSettings settings;
  // The limit of 100 bytes lies between the bodies sent below: 10 and 20 are stored, 200 is
  // refused.
  settings.rawConfig = R"({"port":"@PORT@","storage_path":"uploads",)"
                       R"("max_file_size":100,"admin_listen":"127.0.0.1:0"})";
  ServerProcess server(KORVEL_BINARY, settings);
  const std::uint16_t admin = AdminPort(server.process());
  ASSERT_NE(admin, 0) << server.process().Stderr();
  const std::uint16_t port = server.port();

  const std::string first = UploadRaw(port, std::string(10, 'a'));
  const std::string second = UploadRaw(port, std::string(20, 'b'));
  EXPECT_EQ(Exchange(port, UploadRequest(std::string(200, 'c')))->status, 413);
  EXPECT_EQ(Exchange(port, "GET /upload HTTP/1.1\r\nHost: t\r\n\r\n")->status, 405);
  EXPECT_EQ(Exchange(port, DownloadRequest(first))->status, 200);
  // The download before this one used the drop up, so the same ID now counts as not_found.
  EXPECT_EQ(Exchange(port, DownloadRequest(first))->status, 404);
  {
    // HEAD looks at the second drop without using it up, which keeps korvel_drops_stored at 1 and
    // leaves a live drop for the admin port check at the end. The block ends this connection's
    // life before the open connections are counted.
    RawConnection look(port);
    look.Send(DownloadRequest(second, "HEAD"));
    EXPECT_TRUE(look.ReadResponse(5s, true).starts_with("HTTP/1.1 200 "));
  }
  EXPECT_EQ(Exchange(port, "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")->body, "ok\n");

  // Four requests hit the upload route (two stored, one 413, one 405), three the download route
  // (200, 404, HEAD) and one, /healthz, counts as other. Received bytes are 10 + 20 = 30, without
  // the refused 200; sent bytes are the 10 of the one drop served. Results that never occurred
  // must still appear, with 0.
  const std::vector<std::string> wants = {
      R"(korvel_uploads_total{result="stored"} 2)",
      R"(korvel_uploads_total{result="too_large"} 1)",
      R"(korvel_uploads_total{result="method_not_allowed"} 1)",
      R"(korvel_uploads_total{result="storage_error"} 0)",
      R"(korvel_downloads_total{result="served"} 1)",
      R"(korvel_downloads_total{result="not_found"} 1)",
      R"(korvel_downloads_total{result="looked"} 1)",
      "korvel_received_bytes_total{} 30",
      "korvel_sent_bytes_total{} 10",
      "korvel_drops_stored{} 1",
      R"(korvel_request_duration_seconds_count{route="upload"} 4)",
      R"(korvel_request_duration_seconds_count{route="download"} 3)",
      R"(korvel_request_duration_seconds_count{route="other"} 1)",
      R"(korvel_request_duration_seconds_bucket{le="+Inf",route="upload"} 4)",
      "korvel_revoked_total{} 0",
      "korvel_sweep_removed_total{} 0",
      "korvel_sweep_failures_total{} 0",
  };
  // One connection held open; the gauge settles once the others' ends are seen. A client may
  // read an answer before the server has counted it, so the counts are waited for too.
  RawConnection held(port);
  // Declared outside the lambda so that the last page polled is still there for the checks after
  // the wait.
  std::set<std::string> samples;
  EXPECT_TRUE(Eventually([&] {
    samples = ParsedSamples(MetricsPage(admin));
    return samples.contains("korvel_connections_open{} 1") &&
           std::ranges::all_of(wants,
                               [&](const std::string& want) { return samples.contains(want); });
  })) << "the metrics never settled";
  EXPECT_TRUE(samples.contains("korvel_connections_open{} 1"));
  // The wait only tells that something never settled; this loop names each sample that is missing.
  for (const std::string& want : wants) {
    EXPECT_TRUE(samples.contains(want)) << want;
  }
  // The raw page is searched, not the parsed samples, so comment lines are covered too.
  const std::string page = MetricsPage(admin);
  for (const std::string& secret : {first, second, std::string("127.0.0.1")}) {
    EXPECT_EQ(page.find(secret), std::string::npos) << secret;
  }
  // The main port does not serve the metrics, nor the admin port the drops.
  EXPECT_EQ(Exchange(port, "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n")->status, 404);
  // This drop is still stored, so the 404 comes from the admin port and not from a missing drop.
  EXPECT_EQ(Exchange(admin, DownloadRequest(second))->status, 404);
}

TEST(Metrics, AnUnusableAdminAddressStopsTheServerAtStart) {
  TempDir dir;
  // A port some other program listens on.
  ServerProcess other(KORVEL_BINARY);
  // The other server stays alive until the test ends, so its port is still taken when the last
  // case tries to bind it.
  const std::string taken = "127.0.0.1:" + std::to_string(other.port());
  struct Case {
    std::string adminListen;
    std::string logged;
  };
  const Case cases[] = {
      {"9100", "Invalid admin_listen \"9100\": expected host:port"},
      {"127.0.0.1:http", "Invalid admin_listen \"127.0.0.1:http\": the port must be 0 to 65535"},
      {"::1:9100", "Invalid admin_listen \"::1:9100\": an IPv6 address needs brackets"},
      {"nowhere.invalid:9100",
       "Invalid admin_listen \"nowhere.invalid:9100\": the host must be an IP address or "
       "localhost"},
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adminListen);
    // The address is pasted into the JSON unescaped, so a case must not contain quotes or
    // backslashes. The main port is 0, which keeps it from clashing and leaves the admin address
    // as the reason to stop.
    WriteFile(dir / "korvel.json",
              R"({"port":"0","storage_path":"uploads","admin_listen":")" + c.adminListen + "\"}");
    const ProcessResult run = Korvel({"server", "-config", "korvel.json"}, dir.path());
    EXPECT_EQ(run.status, 1);
    // The message must end its line, but text may stand before it.
    EXPECT_NE(run.err.find(c.logged + "\n"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace korvel::testing
