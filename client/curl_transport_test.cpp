/*
 * Runs CurlTransport against servers on the loopback address and checks both what reaches them and
 * what the caller gets back. In the usual pattern a TestHttpServer is given a function from the
 * received request to the raw answer, one call is made, and the Response or TransportError is
 * compared along with the requests the server recorded. Upload feeds a POST's body and counts its
 * reads, while Download gathers what a GET hands to its sink; both are captured by pointer in the
 * callbacks, so they have to outlive the call. Tests of time limits pass shortened
 * TransportLimits, so that a failure takes a fraction of a second instead of a minute.
 */
#include "client/curl_transport.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "client/test_http_server.hpp"
#include "client/test_tls_server.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::client {
namespace {

using testing::Answer;
using testing::ReceivedRequest;
using testing::TestHttpServer;

// Stands in for the default ProcessEnv, so that proxy variables set on the machine running the
// tests cannot change where requests go.
std::string NoEnv(const char*) { return {}; }

// An answer limit that OnBody cannot reach, so the whole answer is kept.
constexpr std::size_t kAnyAnswer = SIZE_MAX;

// A request body pulled from memory that remembers how it was read.
struct Upload {
  std::string data;
  // Bytes handed out so far. It never passes data.size(), so the subtraction in Source cannot wrap
  // around.
  std::size_t offset = 0;
  // Reads answered with 0, which is how the library learns that the body has ended.
  int emptyReads = 0;

  // Each call continues where the last one stopped: 9 bytes read through a 4-byte buffer come as
  // 4, 4, 1 and then 0. The position is not reset, so a second request with the same Upload would
  // send an empty body.
  BodySource Source() {
    return [this](std::span<char> p) {
      const std::size_t n = std::min(p.size(), data.size() - offset);
      std::memcpy(p.data(), data.data() + offset, n);
      offset += n;
      emptyReads += n == 0 ? 1 : 0;
      return n;
    };
  }
};

// Collects what a download hands to its sink.
struct Download {
  // Stays empty until onHead runs. A redirect that is followed does not reach the sink, so a value
  // here belongs to the final answer.
  std::optional<Response> head;
  std::string body;
  // What onHead returns. With false, OnBody ends the transfer at the first body bytes and onData
  // is not called.
  bool wantBody = true;
  std::size_t stopAfter = SIZE_MAX;  // the sink stops the body once it holds this many bytes

  DownloadSink Sink() {
    return {.onHead =
                [this](const Response& h) {
                  head = h;
                  return wantBody;
                },
            .onData =
                [this](std::string_view piece) {
                  body.append(piece);
                  // The piece is kept before the size is checked, so the body may end up longer
                  // than `stopAfter` by part of a piece.
                  return body.size() < stopAfter;
                }};
  }
};

TEST(CurlTransportTest, PostStreamsAChunkedTextBodyAndReturnsTheAnswer) {
  TestHttpServer server([](const ReceivedRequest&) { return Answer("HTTP/1.1 200 OK", "the-id"); });
  Upload upload;
  // 300,000 bytes are more than the 262,144 of kTransferBuffer, so the body takes several reads,
  // and the running alphabet lets the comparison below notice a piece that is lost or misplaced.
  for (int i = 0; i < 300000; ++i) {
    upload.data += static_cast<char>('a' + i % 26);
  }
  CurlTransport transport({}, NoEnv);
  const auto response =
      transport.Post(server.url() + "/upload", "text/plain", {}, upload.Source(), kAnyAnswer);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->statusText, "200 OK");
  EXPECT_EQ(response->body, "the-id");
  EXPECT_EQ(upload.emptyReads, 1);  // read to the end exactly once

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/upload");
  EXPECT_EQ(request.headers.at("content-type"), "text/plain");
  EXPECT_EQ(request.headers.at("transfer-encoding"), "chunked");
  // A chunked body declares no length up front, and the bare "Expect:" line in Setup takes that
  // header out of the request instead of sending it empty.
  EXPECT_FALSE(request.headers.contains("content-length"));
  EXPECT_FALSE(request.headers.contains("expect"));
  EXPECT_EQ(request.body, upload.data);
}

// For a POST, Setup appends its own Content-Type, Transfer-Encoding and Expect lines to the list
// that already holds the caller's headers, so both sets must arrive. The two calls share the
// transport but not a handle: Perform makes a new Attempt for each request.
TEST(CurlTransportTest, ExtraHeadersGoWithEitherMethod) {
  TestHttpServer server([](const ReceivedRequest&) { return Answer("HTTP/1.1 200 OK", "ok"); });
  CurlTransport transport({}, NoEnv);
  const Headers headers = {{"Korvel-Claim", "token text"}, {"X-Other", "2"}};
  Upload upload{.data = "raw bytes"};
  ASSERT_TRUE(transport.Post(server.url() + "/upload", "application/octet-stream", headers,
                             upload.Source(), kAnyAnswer));
  Download download;
  ASSERT_TRUE(transport.Get(server.url() + "/download/x", headers, download.Sink()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const ReceivedRequest& request : requests) {
    SCOPED_TRACE(request.method);
    EXPECT_EQ(request.headers.at("korvel-claim"), "token text");
    EXPECT_EQ(request.headers.at("x-other"), "2");
  }
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[0].body, "raw bytes");
}

TEST(CurlTransportTest, HeadAsksForTheHeadAloneAndReadsTheDropsExpiry) {
  const std::string date = "Sat, 19 Dec 2026 03:04:05 GMT";
  // Worked out by calendar arithmetic and not parsed from `date`, so it checks HttpDate
  // independently.
  const auto when = std::chrono::sys_days{std::chrono::December / 19 / 2026} +
                    std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5);
  // The second row covers a header name in another case and blanks around the value. A value that
  // is no date gives the same result as a missing header: no expiry, and no failure of the
  // request.
  const struct {
    std::string header;
    std::optional<std::chrono::system_clock::time_point> expires;
  } cases[] = {
      {"Korvel-Expires: " + date + "\r\n", when},
      {"korvel-expires:   " + date + "  \r\n", when},
      {"Korvel-Expires: soon\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // A head that declares a body it does not send, as the answer to HEAD does.
    TestHttpServer server([&](const ReceivedRequest&) {
      return "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n" + c.header + "\r\n";
    });
    CurlTransport transport({}, NoEnv);
    const auto response = transport.Head(server.url() + "/download/x", {{"X-Other", "2"}});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    // Taken from the header alone. As the request is made with CURLOPT_NOBODY, the library does
    // not wait for 5000 bytes that never come.
    EXPECT_EQ(response->contentLength, 5000);
    EXPECT_EQ(response->expires, c.expires);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].headers.at("x-other"), "2");
  }
  // The upload's answer names it too.
  TestHttpServer server([&](const ReceivedRequest&) {
    return Answer("HTTP/1.1 200 OK", "the-id", "Korvel-Expires: " + date + "\r\n");
  });
  CurlTransport transport({}, NoEnv);
  Upload upload{.data = "sealed"};
  const auto response =
      transport.Post(server.url() + "/upload", "text/plain", {}, upload.Source(), kAnyAnswer);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->expires, when);
}

// A body source that gives up (a file that cannot be read on) must not end the body as if it
// were complete: the server would take a cut drop for a whole one.
TEST(CurlTransportTest, ABodySourceThatGivesUpFailsTheRequest) {
  TestHttpServer server([](const ReceivedRequest&) { return Answer("HTTP/1.1 200 OK", "id"); });
  CurlTransport transport({}, NoEnv);
  int reads = 0;
  // Three reads give 100 bytes each, and the fourth returns kAbortBody, which OnRead turns into
  // the library's abort code. Returning 0 there would instead have closed the body as a valid one
  // of 300 bytes.
  const BodySource failing = [&reads](std::span<char> p) -> std::size_t {
    if (++reads > 3) {
      return kAbortBody;
    }
    std::memset(p.data(), 'x', 100);
    return 100;
  };
  const auto response =
      transport.Post(server.url() + "/upload", "text/plain", {}, failing, kAnyAnswer);
  ASSERT_FALSE(response);
  // No answer's head was complete, so Perform reports the library's result, and KindOf files
  // whatever is not a TLS code under kConnection.
  EXPECT_EQ(response.error().kind, TransportErrorKind::kConnection);
  // Whether the server records a request whose body was cut off is left open, so the loop may run
  // zero times. If there is one, it must not hold exactly the 300 bytes sent before the abort.
  for (const ReceivedRequest& request : server.requests()) {
    EXPECT_NE(request.body.size(), 300u) << "the cut body was ended as complete";
  }
}

TEST(CurlTransportTest, StatusTextIsTheStatusLineAsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"},
      {"HTTP/1.1 404", "404"},
      {"HTTP/1.1 200 Fine, Thanks", "200 Fine, Thanks"},
      {"HTTP/1.0 500 Oops", "500 Oops"},
  };
  for (const auto& [statusLine, text] : cases) {
    SCOPED_TRACE(statusLine);
    TestHttpServer server([&](const ReceivedRequest&) { return Answer(statusLine, "x"); });
    CurlTransport transport({}, NoEnv);
    Download download;
    const auto response = transport.Get(server.url() + "/download/x", {}, download.Sink());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->statusText, text);
    ASSERT_TRUE(download.head);
    // onHead is given the answer before the body is read and Get returns it afterwards; both must
    // carry the same text.
    EXPECT_EQ(download.head->statusText, text);
  }
}

TEST(CurlTransportTest, RedirectRulesDependOnTheMethod) {
  for (const bool post : {true, false}) {
    for (const int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE((post ? "POST " : "GET ") + std::to_string(code));
      TestHttpServer server([code](const ReceivedRequest& r) {
        if (r.target == "/start") {
          return Answer("HTTP/1.1 " + std::to_string(code) + " Elsewhere", "moved",
                        "Location: /end\r\n");
        }
        // Echoes the method and body it was sent, so "GET:" shows at once that a POST became a GET
        // and that its body was not sent again.
        return Answer("HTTP/1.1 200 OK", r.method + ":" + r.body);
      });
      CurlTransport transport({}, NoEnv);
      Upload upload{.data = "sealed"};
      Download download;
      const auto response = post ? transport.Post(server.url() + "/start", "text/plain", {},
                                                  upload.Source(), kAnyAnswer)
                                 : transport.Get(server.url() + "/start", {}, download.Sink());
      ASSERT_TRUE(response) << response.error().message;
      // For example, POST with 303 is followed, while POST with 307 comes back as an ordinary
      // answer with status 307 after one request. That is a result for the caller to judge, not a
      // TransportError.
      const bool followed = !post || code <= 303;
      if (followed) {
        EXPECT_EQ(response->status, 200);
        // A POST has no sink, so its final answer is kept in the Response, even when a GET fetched
        // it after a redirect. A download's body goes to the sink only.
        EXPECT_EQ(post ? response->body : download.body, "GET:");  // repeated without a body
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(server.requests()[1].target, "/end");
      } else {
        EXPECT_EQ(response->status, code);
        EXPECT_EQ(response->statusText, std::to_string(code) + " Elsewhere");
        EXPECT_EQ(server.requests().size(), 1u);
      }
    }
  }
}

// With 10 hops, /hop/10 is asked for when Perform's counter is 10, and its 200 is returned before
// the limit is looked at. With 11 hops the same request is answered with another redirect while
// the counter equals kMaxRedirects, so the call fails and /hop/11 is never requested: /hop/0 to
// /hop/10 make 11 requests.
TEST(CurlTransportTest, TenRedirectsInARowAreFollowedTheEleventhFails) {
  for (const int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    TestHttpServer server([hops](const ReceivedRequest& r) {
      const int n = std::stoi(r.target.substr(5));  // "/hop/N"
      if (n < hops) {
        return Answer("HTTP/1.1 302 Found", "", "Location: /hop/" + std::to_string(n + 1) + "\r\n");
      }
      return Answer("HTTP/1.1 200 OK", "arrived");
    });
    CurlTransport transport({}, NoEnv);
    Download download;
    const auto response = transport.Get(server.url() + "/hop/0", {}, download.Sink());
    if (hops == 10) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(download.body, "arrived");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, TransportErrorKind::kRedirects);
      // The message names the URL that gave the last redirect, not the one the caller passed in.
      EXPECT_EQ(response.error().message,
                "Get \"" + server.url() + "/hop/10\": stopped after 10 redirects");
      EXPECT_EQ(server.requests().size(), 11u);
    }
  }
}

// The claim token is for the server the link names: from the first redirect that leads to
// another origin on, none of the caller's headers go out, not even back home.
TEST(CurlTransportTest, TheCallersHeadersGoOnlyToTheOriginOfTheFirstURL) {
  struct Case {
    std::string name;
    std::string start;               // the path first asked for at home
    bool byName;                     // home asked for under a name of its own instead of 127.0.0.1
    std::vector<std::string> home;   // the requests home received, "+" with the headers
    std::vector<std::string> other;  // and those of another server on another port
  };
  // In the last row home sends the client to the other server, which sends it back. The final /end
  // is on the first origin again but still lacks the headers, because `stayedHome` in Perform does
  // not become true again once it is false.
  const Case cases[] = {
      {"same origin", "/to/home", false, {"+ /to/home", "+ /end"}, {}},
      {"another port", "/to/other", false, {"+ /to/other"}, {"- /end"}},
      {"another name, same server", "/to/home", true, {"+ /to/home", "- /end"}, {}},
      {"away and back", "/to/bounce", false, {"+ /to/bounce", "- /end"}, {"- /back"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto redirect = [](const std::string& to) {
      return Answer("HTTP/1.1 302 Found", "", "Location: " + to + "\r\n");
    };
    // Made before `home`, whose handler needs its URL. This handler cannot name `home` yet, so it
    // takes the address to send the client back to from the query.
    TestHttpServer other([&](const ReceivedRequest& r) {
      // "/back?to=" is 9 characters long; the rest is the URL to return to.
      if (r.target.starts_with("/back?to=")) return redirect(r.target.substr(9));
      return Answer("HTTP/1.1 200 OK", "other");
    });
    TestHttpServer home([&](const ReceivedRequest& r) {
      if (r.target == "/to/home") return redirect(home.url() + "/end");
      if (r.target == "/to/other") return redirect(other.url() + "/end");
      if (r.target == "/to/bounce")
        return redirect(other.url() + "/back?to=" + home.url() + "/end");
      return Answer("HTTP/1.1 200 OK", "home");
    });
    const std::string homePort = std::to_string(home.port());
    CurlTransport transport({}, NoEnv, {"drop.example:" + homePort + ":127.0.0.1"});
    Download download;
    const std::string first = (c.byName ? "http://drop.example:" + homePort : home.url()) + c.start;
    const auto response =
        transport.Get(first, {{"Korvel-Claim", "token text"}, {"X-Other", "2"}}, download.Sink());
    ASSERT_TRUE(response) << response.error().message;
    // Turns a server's requests into the form used in the table. The two headers must be present
    // or absent together, and the query is cut off because it holds a port that differs from run
    // to run.
    const auto seen = [](const TestHttpServer& server) {
      std::vector<std::string> out;
      for (const ReceivedRequest& r : server.requests()) {
        const bool claim = r.headers.contains("korvel-claim");
        EXPECT_EQ(r.headers.contains("x-other"), claim) << r.target;
        out.push_back((claim ? "+ " : "- ") + r.target.substr(0, r.target.find('?')));
      }
      return out;
    };
    EXPECT_EQ(seen(home), c.home);
    EXPECT_EQ(seen(other), c.other);
  }
}

// A link given as https must not be taken down to plain text by whoever answers it, with the
// claim token in the clear.
TEST(CurlTransportTest, ARedirectFromHttpsToPlainHttpIsRefused) {
  TestHttpServer plain([](const ReceivedRequest&) { return Answer("HTTP/1.1 200 OK", "plain"); });
  korvel::testing::TempDir dir;
  korvel::testing::TestCa ca(dir.path());
  const std::string target = plain.url() + "/download/x";
  // The request goes to the address itself, so the certificate has to be issued for that IP
  // address. Without a match the handshake would fail and the redirect would never be seen.
  testing::TlsTestServer tls(ca.Issue("server", "IP:127.0.0.1"),
                             Answer("HTTP/1.1 302 Found", "", "Location: " + target + "\r\n"));
  CurlTransport transport({}, NoEnv, {}, ca.certificate().string());
  Download download;
  const auto response =
      transport.Get(tls.url() + "/download/x", {{"Korvel-Claim", "token text"}}, download.Sink());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, TransportErrorKind::kRedirects);
  EXPECT_EQ(response.error().message, "Get \"" + tls.url() +
                                          "/download/x\": refused a redirect from https to "
                                          "plain http (\"" +
                                          target + "\")");
  EXPECT_EQ(tls.connections(), 1);
  // The refusal comes before the next Attempt is set up, so not even a connection to the plain
  // server is opened.
  EXPECT_EQ(plain.connections(), 0);
}

// Without a Location line `sawLocation` stays false, so EndOfHead treats the 302 as a final answer
// and passes it to the sink.
TEST(CurlTransportTest, ARedirectWithoutLocationIsTheAnswer) {
  TestHttpServer server([](const ReceivedRequest&) { return Answer("HTTP/1.1 302 Found", ""); });
  CurlTransport transport({}, NoEnv);
  Download download;
  const auto response = transport.Get(server.url() + "/x", {}, download.Sink());
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 302);
}

TEST(CurlTransportTest, DownloadsEveryBodyFramingToTheEnd) {
  std::string big(11 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers whose size
    // is a power of two, and a piece dropped or doubled at such a boundary changes the result.
    big[i] = static_cast<char>(i * 31 % 251);
  }
  struct Case {
    const char* name;
    std::string raw;
    std::int64_t contentLength;
    std::string body;
  };
  // A length of -1 means that none is known: HeaderLine marks a chunked answer with -2, and
  // EndOfHead turns that into -1 before the sink sees it. In the last row 9 of 100 declared bytes
  // arrive and the call still succeeds, so a caller finds a cut download only by comparing the
  // body's size with contentLength.
  const Case cases[] = {
      {"close-delimited, past 10 MiB", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, -1,
       big},
      {"declared length", Answer("HTTP/1.1 200 OK", "0123456789"), 10, "0123456789"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", -1,
       "abcde"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", 100, "only this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&c](const ReceivedRequest&) { return c.raw; });
    CurlTransport transport({}, NoEnv);
    Download download;
    const auto response = transport.Get(server.url() + "/download/x", {}, download.Sink());
    ASSERT_TRUE(response)
        << response.error().message;  // a body read failure is not a request failure
    ASSERT_TRUE(download.head);
    EXPECT_EQ(download.head->contentLength, c.contentLength);
    // Compared inside EXPECT_TRUE so that a failure prints a byte count and not 11 MiB of data.
    EXPECT_TRUE(download.body == c.body) << download.body.size() << " bytes arrived";
  }
}

// Refusing body bytes makes the library end the transfer with an error. The head is complete by
// then, so Perform returns the answer all the same.
TEST(CurlTransportTest, TheSinkMayDeclineOrStopTheBody) {
  {
    TestHttpServer server(
        [](const ReceivedRequest&) { return Answer("HTTP/1.1 404 Not Found", "gone\n"); });
    CurlTransport transport({}, NoEnv);
    Download download;
    download.wantBody = false;
    const auto response = transport.Get(server.url() + "/download/x", {}, download.Sink());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(download.body, "");
  }
  const std::string big(8 * 1024 * 1024, 'b');
  TestHttpServer server([&big](const ReceivedRequest&) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big;
  });
  CurlTransport transport({}, NoEnv);
  Download download;
  // The first piece already reaches this size, so it is kept and nothing after it is taken. Pieces
  // are far smaller than the 8 MiB on offer, which is why the body must be shorter than `big` but
  // not empty.
  download.stopAfter = 1;
  const auto response = transport.Get(server.url() + "/download/x", {}, download.Sink());
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_FALSE(download.body.empty());
  EXPECT_LT(download.body.size(), big.size());
}

// OnBody keeps what fits into the room left and stops the transfer only when a piece is larger
// than that. An answer of exactly 256 bytes therefore ends normally, and one of 4 MiB is cut to
// its first 256 bytes without making the request fail.
TEST(CurlTransportTest, AnUploadsAnswerIsReadOnlyUpToTheLimit) {
  const std::string endless(4 * 1024 * 1024, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {std::string(256, 'y'), std::string(256, 'y')},
      {endless, endless.substr(0, 256)},
  };
  for (const auto& [answer, kept] : cases) {
    SCOPED_TRACE(answer.size());
    TestHttpServer server([&answer](const ReceivedRequest&) {
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + answer;
    });
    CurlTransport transport({}, NoEnv);
    Upload upload{.data = "sealed"};
    const auto response =
        transport.Post(server.url() + "/upload", "text/plain", {}, upload.Source(), 256);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, kept);
  }
}

TEST(CurlTransportTest, ADownloadThatStallsFails) {
  // Before the answer's head, and in the middle of its body; each server gives up after 5 s.
  TestHttpServer silent([](const ReceivedRequest&) { return std::string(); },
                        TestHttpServer::AfterAnswer::kHold);
  TestHttpServer held(
      [](const ReceivedRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nthe first part");
      },
      TestHttpServer::AfterAnswer::kHold);
  for (const std::string& base : {silent.url(), held.url()}) {
    SCOPED_TRACE(base);
    // The silence is counted from the start of the request, so a server that sends no head is
    // caught by the same limit. Drive wakes at least every 100 ms or so to look at the clock.
    CurlTransport transport({.stall = std::chrono::milliseconds(300)}, NoEnv);
    Download download;
    const auto response = transport.Get(base + "/download/x", {}, download.Sink());
    // The held server had already sent a full head and part of a body. Perform looks at the stall
    // before it looks at `headDone`, so this is an error, unlike a body that is cut short by a
    // closed connection.
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, TransportErrorKind::kConnection);
    EXPECT_EQ(response.error().message,
              "Get \"" + base + "/download/x\": nothing received for 300ms");
  }
}

// Answers one request with a head at once and then a body of `pieces` pieces of `piece` bytes,
// one every `every`, like a server that drips a drop; stops when the client has gone.
void Drip(int fd, std::size_t piece, int pieces, std::chrono::milliseconds every) {
  // Keeps the server's thread from waiting forever if the client connects but sends nothing.
  const timeval timeout{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char request[4096];
  if (::recv(fd, request, sizeof request, 0) <= 0) return;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " +
                           std::to_string(piece * static_cast<std::size_t>(pieces)) +
                           "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL makes a write to a connection the client has closed return an error instead of
  // raising SIGPIPE, which would end the test process. That error is also how the loop below
  // learns to stop.
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
  const std::string bytes(piece, 'd');
  for (int i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(every);  // the pace is what is under test
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0) return;
  }
}

// Bytes now and then are no silence, yet must not hold the client forever either; a body that
// keeps above the rate takes as long as it takes.
TEST(CurlTransportTest, ADownloadThatCrawlsFailsOneThatKeepsUpDoesNot) {
  struct Case {
    const char* name;
    std::size_t piece;
    int pieces;
    std::chrono::milliseconds every;
    bool completes;
  };
  // Over the 500 ms window the first row brings about 10 bytes where 1024 bytes a second call for
  // 512. The second brings up to 25,000 in the same time and lasts about two windows, so the rate
  // really is judged before the body ends.
  const Case cases[] = {
      {"a byte every 50ms for 3s", 1, 60, std::chrono::milliseconds(50), false},
      {"1000 bytes every 20ms for 1s", 1000, 50, std::chrono::milliseconds(20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackAcceptor server([&c](int fd) { Drip(fd, c.piece, c.pieces, c.every); });
    const std::string url = korvel::testing::LoopbackUrl(server.port()) + "/download/x";
    // `stall` keeps its default of 60 s, so in this test only the limit on the rate can end the
    // download.
    CurlTransport transport({.slowRate = 1024, .slowTime = std::chrono::milliseconds(500)}, NoEnv);
    Download download;
    const auto response = transport.Get(url, {}, download.Sink());
    if (c.completes) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(download.body.size(), c.piece * static_cast<std::size_t>(c.pieces));
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, TransportErrorKind::kConnection);
    EXPECT_EQ(response.error().message, "Get \"" + url + "\": received under 1 KiB/s for 500ms");
    // Each piece is one byte in the failing row, so fewer bytes than pieces means that the client
    // left before the body was complete.
    EXPECT_LT(download.body.size(), static_cast<std::size_t>(c.pieces));
  }
}

// Spaces become "%20" in the path and in the query alike, and everything from "#" on is left out
// of the request. The 404 does not matter here: any complete answer counts as success.
TEST(CurlTransportTest, SendsSpacesEncodedAndKeepsTheFragmentHome) {
  TestHttpServer server(
      [](const ReceivedRequest&) { return Answer("HTTP/1.1 404 Not Found", ""); });
  CurlTransport transport({}, NoEnv);
  Download download;
  ASSERT_TRUE(transport.Get(server.url() + "/download/a b?c d#e f", {}, download.Sink()));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/download/a%20b?c%20d");
}

TEST(CurlTransportTest, FailuresNameTheOperationAndTheURL) {
  std::string closedURL;
  {
    TestHttpServer gone([](const ReceivedRequest&) { return std::string(); });
    // The server is gone at the end of this block, so its URL then names a port where connections
    // are refused.
    closedURL = gone.url();
  }
  CurlTransport transport({}, NoEnv);
  Upload upload{.data = "x"};
  Download download;

  const auto refused =
      transport.Post(closedURL + "/upload", "text/plain", {}, upload.Source(), kAnyAnswer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportErrorKind::kConnection);
  EXPECT_TRUE(refused.error().message.starts_with("Post \"" + closedURL + "/upload\": "))
      << refused.error().message;
  // The library's own wording in the middle is not compared. The ending is the operating system's
  // reason, which FailureText adds when the library's text lacks it.
  EXPECT_TRUE(refused.error().message.ends_with("(Connection refused)")) << refused.error().message;

  // These are turned down in Perform before a connection is tried. A URL that does not parse is
  // reported as "parse" and not under the operation's name, with the tab shown escaped; one that
  // parses but has another scheme, or none, is reported under "Get".
  const std::pair<std::string, std::string> cases[] = {
      {closedURL + "/download/%zz",
       "parse \"" + closedURL + "/download/%zz\": invalid URL escape \"%zz\""},
      {closedURL + "/download/a\tb",
       "parse \"" + closedURL + "/download/a\\tb\": invalid control character in URL"},
      {"ftp://127.0.0.1/download/x",
       "Get \"ftp://127.0.0.1/download/x\": unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:8080/download/x",
       "Get \"127.0.0.1:8080/download/x\": unsupported protocol scheme \"\""},
  };
  for (const auto& [url, text] : cases) {
    const auto response = transport.Get(url, {}, download.Sink());
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, TransportErrorKind::kUrl);
    EXPECT_EQ(response.error().message, text);
  }
}

TEST(CurlTransportTest, UsesTheEnvironmentsProxyExceptForTheLocalMachine) {
  TestHttpServer proxy(
      [](const ReceivedRequest&) { return Answer("HTTP/1.1 200 OK", "via proxy"); });
  TestHttpServer direct([](const ReceivedRequest&) { return Answer("HTTP/1.1 200 OK", "direct"); });
  const std::map<std::string, std::string> env = {{"HTTP_PROXY", proxy.url()},
                                                  {"https_proxy", proxy.url()}};
  CurlTransport transport({}, [&env](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });

  Download remote;
  ASSERT_TRUE(transport.Get("http://drop.example/download/abc", {}, remote.Sink()));
  EXPECT_EQ(remote.body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy is sent the whole URL as the target, not the path alone. It is also the one to find
  // drop.example, so the name need not resolve on this machine.
  EXPECT_EQ(proxy.requests()[0].target, "http://drop.example/download/abc");

  Download local;
  ASSERT_TRUE(transport.Get(direct.url() + "/download/abc", {}, local.Sink()));
  EXPECT_EQ(local.body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(CurlTransportTest, NoProxyNamesHostsThatBypassTheProxy) {
  // drop.example stands for a remote server: it is no name of the local machine, so the proxy
  // rules apply to it, yet it leads to the loopback address here.
  TestHttpServer proxy(
      [](const ReceivedRequest&) { return Answer("HTTP/1.1 200 OK", "via proxy"); });
  TestHttpServer direct([](const ReceivedRequest&) { return Answer("HTTP/1.1 200 OK", "direct"); });
  const std::string port = std::to_string(direct.port());
  const std::string url = "http://drop.example:" + port + "/download/abc";
  struct Case {
    std::string noProxy;
    bool bypassed;
  };
  // The rows cover an unrelated name, an exact one, a list with a blank after the comma, a suffix
  // with a leading dot, and "*" for every host.
  const Case cases[] = {
      {"", false},
      {"other.example", false},
      {"drop.example", true},
      {"other.example, drop.example", true},
      {".example", true},
      {"*", true},
  };
  // Counts over all rows, because the proxy server lives through the whole loop: 1, then 2, and no
  // more once the bypassing rows begin.
  int proxied = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("NO_PROXY=" + c.noProxy);
    const std::map<std::string, std::string> env = {{"HTTP_PROXY", proxy.url()},
                                                    {"NO_PROXY", c.noProxy}};
    CurlTransport transport({},
                            [&env](const char* name) {
                              const auto it = env.find(name);
                              return it == env.end() ? std::string() : it->second;
                            },
                            {"drop.example:" + port + ":127.0.0.1"});
    Download download;
    const auto response = transport.Get(url, {}, download.Sink());
    ASSERT_TRUE(response) << response.error().message;
    proxied += c.bypassed ? 0 : 1;
    EXPECT_EQ(download.body, c.bypassed ? "direct" : "via proxy");
    EXPECT_EQ(proxy.connections(), proxied);
  }
  // The last request the proxy received is from the second row, the last one that was not
  // bypassed.
  EXPECT_EQ(proxy.requests().back().target, url);
}

// Drive starts its handshake clock when it first sees a connected socket while the library reports
// no finished TLS handshake, and gives up once more than 300 ms have passed since.
TEST(CurlTransportTest, GivesUpOnATlsHandshakeThatNeverEnds) {
  testing::SilentListener silent;
  CurlTransport transport({.tlsHandshake = std::chrono::milliseconds(300)}, NoEnv);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/download/x";
  Download download;
  const auto started = std::chrono::steady_clock::now();
  const auto response = transport.Get(url, {}, download.Sink());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, TransportErrorKind::kTls);
  EXPECT_EQ(response.error().message, "Get \"" + url + "\": TLS handshake timed out");
  // The limits on connecting (30 s) and on silence (60 s) keep their defaults, so an end within 5
  // s can only come from the handshake's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace korvel::client
