// The hints below a failure, through the real transport: what the server or the network does
// decides them, and they go to standard error only, below the unchanged failure line.
#include "client/hints.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "client/curl_transport.hpp"
#include "client/get.hpp"
#include "client/send.hpp"
#include "client/test_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::client {
namespace {

using korvel::testing::TempDir;
using korvel::testing::WriteFile;
using testing::Answer;
using testing::ReceivedRequest;
using testing::TestHttpServer;

// Answers every variable name with an empty string, so the transport's lookups don't depend on the
// environment the tests run in.
std::string NoEnv(const char*) { return {}; }

const std::string kId = "0f8e4a7c-1b2d-4e3f-9a5b-6c7d8e9fa0b1";

// The two output streams are kept apart so that a test can tell which one the hint went to.
struct SendRun {
  int status;
  std::string out;
  std::string err;
};

// Sends one small file through a real CurlTransport. The temporary directory lives until the
// function returns, so the file is there for the whole send.
SendRun SendFile(const std::string& host) {
  TempDir dir;
  WriteFile(dir / "a.txt", "some contents");
  CurlTransport transport({}, NoEnv);
  std::ostringstream out;
  std::ostringstream err;
  const int status = Send(host, {.files = {(dir / "a.txt").string()}, .text = {}, .expire = {}},
                          out, err, transport);
  return {status, out.str(), err.str()};
}

TEST(HintsTest, ARefusedUploadNamesTheServersLimitOnlyWhenItSaysSo) {
  struct Case {
    const char* name;
    std::string statusLine;
    std::string extraHeaders;
    std::string hint;
  };
  // The hint needs both a 413 and a numeric limit, and the last three rows each take one of these
  // away. The second row also shows that spaces around the number are dropped.
  const Case cases[] = {
      {"413 with the limit", "413 Request Entity Too Large", "Korvel-Max-Size: 1024\r\n",
       "This server takes uploads up to 1024 bytes.\n"},
      {"the header in another case", "413 Request Entity Too Large", "korvel-max-size:  77 \r\n",
       "This server takes uploads up to 77 bytes.\n"},
      {"413 without the header", "413 Request Entity Too Large", "", ""},
      {"a limit that is no number", "413 Request Entity Too Large", "Korvel-Max-Size: 10MB\r\n",
       ""},
      {"another refusal with the header", "500 Internal Server Error", "Korvel-Max-Size: 1024\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&c](const ReceivedRequest&) {
      return Answer("HTTP/1.1 " + c.statusLine, "too big\n", c.extraHeaders);
    });
    const SendRun run = SendFile(server.url());
    EXPECT_EQ(run.status, 1);
    // Only the end of `out` is compared; the leading newline pins the failure to a line of its
    // own.
    EXPECT_TRUE(run.out.ends_with("\nServer Error: " + c.statusLine + "\n")) << run.out;
    EXPECT_EQ(run.err, c.hint);
  }
}

TEST(HintsTest, AHostWithoutSchemeIsShownWithOne) {
  // The ftp row has "://" already, so its hint stops before the example: a second scheme in front
  // would not make a usable host.
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:8080",
       "The host needs http:// or https:// in front, e.g. -host http://localhost:8080.\n"},
      {"127.0.0.1:8080",
       "The host needs http:// or https:// in front, e.g. -host http://127.0.0.1:8080.\n"},
      {"ftp://files.test", "The host needs http:// or https:// in front.\n"},
  };
  for (const auto& [host, hint] : cases) {
    SCOPED_TRACE(host);
    const SendRun run = SendFile(host);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\nConnection error: "), std::string::npos) << run.out;
    EXPECT_EQ(run.err, hint);
  }
}

TEST(HintsTest, ARefusedConnectionAsksWhetherTheServerRuns) {
  std::string closedURL;
  {
    // The server is destroyed at the end of this block, leaving a URL where nothing should be
    // listening any more.
    TestHttpServer gone([](const ReceivedRequest&) { return std::string(); });
    closedURL = gone.url();
  }
  const std::string hint = "Is a korvel server running at " + closedURL + "?\n";
  // The slash added here is missing from the expected hint, so it has to be dropped before the
  // host is shown.
  const SendRun sent = SendFile(closedURL + "/");
  EXPECT_EQ(sent.status, 1);
  EXPECT_EQ(sent.err, hint);

  TempDir dir;
  CurlTransport transport({}, NoEnv);
  std::ostringstream out;
  std::ostringstream err;
  // 43 characters and one "=" are the length of 32 bytes in base64; a malformed key would be
  // refused before any connection was tried.
  EXPECT_EQ(Get(closedURL, kId, std::string(43, 'A') + "=", out, false, err, transport, dir.path()),
            1);
  EXPECT_TRUE(out.str().starts_with("Connecting to Dead Drop...\nConnection error: ")) << out.str();
  EXPECT_EQ(err.str(), hint);
}

}  // namespace
}  // namespace korvel::client
