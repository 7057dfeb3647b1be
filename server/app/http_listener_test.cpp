/*
 * Tests an HTTP listener over real sockets: requests are written byte by byte as text, so that
 * framing, limits, timeouts and closing can be checked as a client sees them. The fixture runs the
 * listener on its own thread, by default in front of the drop service, and a test sets its
 * configuration and limits before calling Serve, which reads them. Results are checked in three
 * places: the answer on the connection, the files in the storage directory, and the log. The last
 * test works without the fixture and covers what happens when listening itself fails.
 */
#include "server/http/http_listener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/app/config.hpp"
#include "server/drop/drop_service.hpp"
#include "server/drop/router.hpp"
#include "server/store/directory/directory_store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/header_lookup.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Exchange;
using testing::HeaderOf;
using testing::ListDir;
using testing::RawConnection;
using testing::ReadFile;

// Small enough that the boundary can be tested with bodies built in memory. Tests that need larger
// drops raise config_.MaxFileSize before Serve.
constexpr std::int64_t kLimit = 100;

// Content-Length is computed from the body, so the request is consistent by construction; requests
// with a wrong or missing length are written out by hand in the tests. `extra` must hold whole
// header lines, each with its own CRLF, because it is pasted in just before Content-Length.
std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return std::string("POST ") + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Cuts the body into chunks of `piece` bytes, the last one holding the rest: 101 bytes by 30 give
// chunks of 30, 30, 30 and 11, announced as 1e, 1e, 1e and b. An empty body skips the loop and
// yields the terminating chunk alone. `piece` must not be zero for a non-empty body, or the loop
// would not advance.
std::string Chunked(std::string_view body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    // Chunk sizes are hexadecimal on the wire. A 64-bit size takes at most 16 digits, so with CRLF
    // and the terminator 19 of the 32 bytes are enough.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  // The zero chunk and the empty trailer are exactly five bytes; a test that wants a body without
  // an end cuts off that many.
  return out + "0\r\n\r\n";
}

// Ends with the blank line, so whatever a test appends is read as chunk framing from its first
// byte.
const std::string kChunkedHead =
    "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string PostChunked(std::string_view body, std::size_t piece) {
  return kChunkedHead + Chunked(body, piece);
}

// `count` one-byte chunks, each with an extension of `size` bytes; then the end.
std::string ManyExtendedChunks(std::size_t count, std::size_t size) {
  // Each chunk costs `size` + 9 bytes on the wire for one byte of body. With 40 chunks and
  // 1024-byte extensions that is about 41 KB of framing around 40 bytes, well under kLimit, so a
  // refusal can't come from the body limit.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "1;x=" + std::string(size, 'e') + "\r\na\r\n";
  return out + "0\r\n\r\n";
}

// A listener on a free port serving the drop service over a temporary storage directory, with
// its log in a file.
class ListenerTest : public ::testing::Test {
 protected:
  // Runs after the members below are initialised, so dir_ already exists when its subdirectory is
  // made.
  ListenerTest() { fs::create_directory(storage_); }
  ~ListenerTest() override {
    // Stop comes before join because the thread sits in the listener's Serve until told to end,
    // and a std::thread destroyed while still joinable terminates the program. A test that has
    // shut the listener down itself must reset listener_, so that this is skipped and the thread
    // is not joined twice.
    if (listener_) {
      listener_->Stop();
      thread_.join();
    }
  }

  // Starts the listener with the given handler, or with the drop service over storage_ if there is
  // none. Changes to config_.MaxFileSize and limits_ belong before this call. It returns void
  // because ASSERT_TRUE leaves the function with a plain return.
  void Serve(HttpListener::Handler handler = {}) {
    if (!handler) {
      store_ = DirectoryStore::Open(storage_.string()).value();
      // The handler captures the fixture and runs while the listener serves, so store_ and log_
      // have to outlive the listener.
      handler = [this](const Request& request) { return Dispatch(request, *store_, log_); };
    }
    auto listener =
        HttpListener::Listen("", config_.MaxFileSize, std::move(handler), log_, limits_);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    listener_ = std::move(*listener);
    // Listen has already bound the port, so port() can be used as soon as this returns, whether or
    // not the thread has started to run.
    thread_ = std::thread([this] { listener_->Serve(); });
  }

  // Answers with a body of as many "a"s as the query asks for ("/n?3000").
  void ServeBodiesOfRequestedSize() {
    Serve([](const Request& request) {
      Response response;
      // For "/n?3000" the mark is found at 2 and the number is read from 3 on. Without a query
      // find gives npos, the offset wraps to 0 and stoul throws on the slash, so requests must
      // carry a number.
      const auto query = request.target.find('?');
      response.body.assign(std::stoul(request.target.substr(query + 1)), 'a');
      return response;
    });
  }

  std::uint16_t port() const { return listener_->Port(); }
  std::string Log() const { return logFile_.Text(); }

  // Waits (bounded) until the log holds `text` `times` times.
  bool LogShows(std::string_view text, std::size_t times = 1) const {
    // The log is read afresh on each try, since the listener writes it from another thread and a
    // line may arrive after the client has seen its answer or the close.
    return testing::Eventually([&] {
      const std::string log = Log();
      std::size_t found = 0;
      // The search moves on by one character, so overlapping matches count too. More matches than
      // asked for also satisfy the wait.
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++found;
      }
      return found >= times;
    });
  }

  // The order of these members matters. storage_ is built from dir_, config_ from storage_ and
  // log_ from logFile_'s descriptor; on destruction the listener goes before the store, the log
  // and the directory.
  testing::TempDir dir_;
  fs::path storage_ = dir_ / "uploads";
  // The fixture takes only MaxFileSize from here; the port is passed to Listen separately.
  Config config_{"", storage_.string(), kLimit, "24h"};
  ConnectionLimits limits_;
  testing::LogCapture logFile_;
  Logger log_{logFile_.fd()};
  std::unique_ptr<DirectoryStore> store_;
  std::unique_ptr<HttpListener> listener_;
  std::thread thread_;
};

TEST_F(ListenerTest, BodyLimitHasAnExactBoundary) {
  Serve();
  const std::string atLimit(kLimit, 'x');
  const std::string overLimit(kLimit + 1, 'x');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::size_t stored;
  };
  // With a piece of 30 the oversized body arrives as 30, 30, 30 and 11 bytes, so the limit falls
  // inside a chunk. With a piece of kLimit the first chunk fills the limit exactly and a single
  // further byte exceeds it, which catches a check made only within one chunk.
  const Case cases[] = {
      {"declared, at the limit", Post("/upload", atLimit), 200, atLimit.size()},
      {"declared, one over", Post("/upload", overLimit), 413, 0},
      {"chunked, at the limit", PostChunked(atLimit, 30), 200, atLimit.size()},
      {"chunked, one over", PostChunked(overLimit, 30), 413, 0},
      {"chunked, one over in the last chunk", PostChunked(overLimit, kLimit), 413, 0},
      {"empty", Post("/upload", ""), 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(c.request));
    const auto response = testing::ParseResponse(connection.ReadResponse());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(IsDropId(response->body));
      // The answer to an upload is the drop's id, which is also the name of its file in the
      // storage directory.
      EXPECT_EQ(ReadFile(storage_ / response->body).size(), c.stored);
    } else {
      EXPECT_EQ(response->statusLine, "HTTP/1.1 413 Request Entity Too Large");
      EXPECT_EQ(response->body, "File too large\n");
      EXPECT_EQ(HeaderOf(*response, "connection"), "close");
      EXPECT_TRUE(connection.PeerClosed());
    }
  }
  // One file for each accepted case, the empty upload included; the refused ones left nothing, not
  // even a partial file.
  EXPECT_EQ(ListDir(storage_).size(), 3u);
}

TEST_F(ListenerTest, NegativeBodyLimitActsAsZero) {
  // Any negative value would do: the cases show that one byte is already too much while an empty
  // body still passes, so a negative limit neither lifts the limit nor refuses everything.
  config_.MaxFileSize = -5;
  // Reports what the listener made of the body, whatever a handler would add.
  Serve([](const Request& request) {
    Response response;
    response.status = request.bodyOutcome == BodyOutcome::kTooLarge ? 413 : 200;
    return response;
  });
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"declared, one byte", Post("/upload", "x"), 413},
      {"chunked, one byte", PostChunked("x", 1), 413},
      {"declared, empty", Post("/upload", ""), 200},
      {"chunked, empty", PostChunked("", 1), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = Exchange(port(), c.request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
  }
}

TEST_F(ListenerTest, HugeDeclaredBodyIsRefusedBeforeItIsSent) {
  Serve();
  RawConnection connection(port());
  // With or without asking to continue, the refusal comes on the header alone.
  ASSERT_TRUE(
      connection.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n"
                      "Expect: 100-continue\r\n\r\n"));
  // An interim 100 answer would be read here first and fail the status check, so this also shows
  // that the client was not invited to send its body.
  const auto response = testing::ParseResponse(connection.ReadResponse(2s));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 413);
  EXPECT_TRUE(connection.PeerClosed());
  EXPECT_NE(Log().find("Upload rejected: too large\n"), std::string::npos);
  EXPECT_TRUE(ListDir(storage_).empty());
}

TEST_F(ListenerTest, ARefusedClientStillSendingIsNotReset) {
  // The first 32 KiB chunk is already far past this limit, so the refusal comes while the body is
  // still unfinished.
  config_.MaxFileSize = 1000;
  Serve();
  RawConnection connection(port());
  ASSERT_TRUE(
      connection.Send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // A client streaming a big file sends on for a while before it sees the answer; a reset
  // instead of a drained close would make its sends fail and could lose the answer.
  const std::string chunk = Chunked(std::string(32 * 1024, 'x'), 32 * 1024);
  // One piece is "8000", CRLF, 32768 bytes and CRLF, 32776 bytes in all. The 32 sends after the
  // answer therefore push about 1 MiB at a listener that has already refused.
  const std::string piece = chunk.substr(0, chunk.size() - 5);  // without the last chunk
  ASSERT_TRUE(connection.Send(piece));
  const auto response = testing::ParseResponse(connection.ReadResponse());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 413);
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(connection.Send(piece)) << "send " << i;
  }
  EXPECT_TRUE(connection.PeerClosed());
}

TEST_F(ListenerTest, ContinueIsSentBeforeTheBodyIsRead) {
  Serve();
  RawConnection connection(port());
  ASSERT_TRUE(connection.Send(
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n"));
  // The body is held back until the interim answer has been read; a listener that waited for the
  // five bytes first would leave both sides waiting. The capital C in the request shows that the
  // expectation is matched without regard to case.
  const std::string interim = connection.ReadResponse();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(connection.Send("hello"));
  const auto response = testing::ParseResponse(connection.ReadResponse());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(ReadFile(storage_ / response->body), "hello");
}

TEST_F(ListenerTest, AnswersAreFramedBySize) {
  ServeBodiesOfRequestedSize();
  struct Case {
    std::string request;
    std::size_t size;
    const char* framing;  // "length", "chunked" or "close"
  };
  // The switch lies between 2048 and 2049 bytes: up to there the answer carries its length, beyond
  // it is chunked. HTTP/1.0 has no chunked coding, so a larger answer ends with the connection,
  // even when the client asked to keep it open.
  const Case cases[] = {
      {"GET /n?2048 HTTP/1.1\r\nHost: t\r\n\r\n", 2048, "length"},
      {"GET /n?2049 HTTP/1.1\r\nHost: t\r\n\r\n", 2049, "chunked"},
      {"GET /n?0 HTTP/1.1\r\nHost: t\r\n\r\n", 0, "length"},
      {"GET /n?100 HTTP/1.0\r\n\r\n", 100, "length"},
      {"GET /n?5000 HTTP/1.0\r\n\r\n", 5000, "close"},
      {"GET /n?5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 5000, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(c.request));
    const std::string framing = c.framing;
    // A body framed by the close has no other end mark and must be read until the peer closes. The
    // other framings mark their own end, so reading stops there.
    const std::string raw =
        framing == "close" ? connection.ReadUntilClosed() : connection.ReadResponse();
    const auto response = testing::ParseResponse(raw);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, std::string(c.size, 'a'));
    EXPECT_EQ(response->chunked, framing == "chunked");
    EXPECT_EQ(response->headers.count("content-length"), framing == "length" ? 1u : 0u);
    if (framing == "close") {
      EXPECT_EQ(HeaderOf(*response, "connection"), "close");
    }
  }
}

TEST_F(ListenerTest, HeadGetsTheHeadersOfAGetAndLeavesTheDrop) {
  // The 3000-byte drop would not fit under kLimit.
  config_.MaxFileSize = 10000;
  Serve();
  // One size on each side of the 2048-byte switch, so HEAD is checked with a declared length and
  // with chunked coding.
  for (const std::size_t size : {std::size_t{10}, std::size_t{3000}}) {
    SCOPED_TRACE(size);
    const auto stored = Exchange(port(), Post("/upload", std::string(size, 'd')));
    ASSERT_TRUE(stored.has_value());
    const std::string target = "/download/" + stored->body;

    RawConnection connection(port());
    ASSERT_TRUE(connection.Send("HEAD " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The headers describe a body that HEAD does not send, so reading and parsing are both told
    // not to expect one.
    const std::string raw = connection.ReadResponse(5000ms, true);
    const auto head = testing::ParseResponse(raw, true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
    EXPECT_EQ(HeaderOf(*head, "content-type"), "text/plain; charset=utf-8");
    if (size <= 2048) {
      EXPECT_EQ(HeaderOf(*head, "content-length"), std::to_string(size));
    } else {
      EXPECT_EQ(HeaderOf(*head, "transfer-encoding"), "chunked");
    }
    // Nothing follows the header on the same connection: the next answer is the GET's.
    ASSERT_TRUE(connection.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto get = testing::ParseResponse(connection.ReadResponse());
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->status, 200);
    // The whole content is still there after HEAD, so asking for the headers did not use up the
    // drop.
    EXPECT_EQ(get->body, std::string(size, 'd'));
  }
}

TEST_F(ListenerTest, ContentTypeIsFilledInFromTheBody) {
  Serve([](const Request& request) {
    Response response;
    // The length is given because the first byte is NUL, which would otherwise end the literal at
    // once.
    if (request.path == "/binary") response.body = std::string("\x00\x01\x02", 3);
    // C3 A9 is a complete two-byte UTF-8 sequence. The next body stops after C3, so it is not
    // valid UTF-8 and must be typed as binary even though the rest is plain letters.
    if (request.path == "/text") response.body = "caf\xc3\xa9 text\n";
    if (request.path == "/badutf8") response.body = "caf\xc3";
    // A type set by the handler must survive; guessing from the body would call "{}" plain text.
    if (request.path == "/own") {
      response.body = "{}";
      response.headers.emplace_back("Content-Type", "application/json");
    }
    return response;
  });
  const std::pair<const char*, const char*> cases[] = {
      {"/binary", "application/octet-stream"},
      {"/text", "text/plain; charset=utf-8"},
      {"/badutf8", "application/octet-stream"},
      {"/own", "application/json"},
      {"/empty", ""},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    const auto response =
        Exchange(port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(HeaderOf(*response, "content-type"), type);
  }
}

TEST_F(ListenerTest, KeepAliveCarriesSeveralRequests) {
  Serve();
  RawConnection connection(port());
  // Two requests in one write, then a third after the answers.
  ASSERT_TRUE(connection.Send(Post("/upload", "one") + Post("/upload", "two")));
  // The listener may receive both requests in a single read, so bytes beyond the first body have
  // to be kept for the next request, and the answers must come in the order of the requests.
  const auto first = testing::ParseResponse(connection.ReadResponse());
  const auto second = testing::ParseResponse(connection.ReadResponse());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(ReadFile(storage_ / first->body), "one");
  EXPECT_EQ(ReadFile(storage_ / second->body), "two");
  ASSERT_TRUE(connection.Send("GET /download/" + first->body + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto third = testing::ParseResponse(connection.ReadResponse());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->body, "one");
  // Staying open is the default in HTTP/1.1 and needs no header. In HTTP/1.0 closing is the
  // default, so below the listener has to confirm keep-alive explicitly, and a request without it
  // ends the connection.
  EXPECT_EQ(third->headers.count("connection"), 0u);

  RawConnection old(port());
  ASSERT_TRUE(old.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const auto kept = testing::ParseResponse(old.ReadResponse());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(HeaderOf(*kept, "connection"), "keep-alive");
  ASSERT_TRUE(old.Send("GET /x HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(testing::ParseResponse(old.ReadResponse())->status, 404);
  EXPECT_TRUE(old.PeerClosed());
}

TEST_F(ListenerTest, MalformedRequestsEndOnlyTheirConnection) {
  Serve();
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: any answer or none, as long as the connection closes
  };
  // The chunk size in the overflow case has more digits than a 64-bit number can hold, so it must
  // be refused instead of wrapping around. The long cases at the end send 64 KiB without
  // completing the element they are in, or, with extended chunks, spread the excess over many
  // small pieces, so a limit on each single line would not be enough.
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/x.y\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"bad escape", "GET /download/%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"not a path", "GET download HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n", 431},
      {"bad content length", "POST /upload HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two lengths", "POST /upload HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"bad chunk size",
       "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
      {"chunk size overflow",
       "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff1\r\nab\r\n",
       400},
      {"signed chunk size",
       "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-2\r\nab\r\n0\r\n\r\n", 400},
      {"chunk size ended by a bare LF",
       "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n", 400},
      {"chunk without its end",
       "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY\r\n0\r\n\r\n", 400},
      // Framings a proxy in front could read otherwise; the body would run as a second request.
      {"coding after chunked",
       "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "0\r\n\r\nPOST /upload HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       400},
      {"identity alone",
       "POST /upload HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nab", 400},
      {"unknown coding", "POST /upload HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nab", 400},
      {"coding we cannot undo before chunked",
       "POST /upload HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       400},
      {"chunked split over two fields",
       "POST /upload HTTP/1.1\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       400},
      {"chunked beside a length",
       "POST /upload HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"chunked in HTTP/1.0",
       "POST /upload HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 400},
      {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 0},
      // Framing that never ends would otherwise be held whole, outside the body's limit.
      {"endless chunk extension", kChunkedHead + "2;x=" + std::string(64 * 1024, 'e'), 400},
      {"endless chunk size", kChunkedHead + std::string(64 * 1024, '0'), 400},
      {"endless trailer", kChunkedHead + "0\r\nX-T: " + std::string(64 * 1024, 't') + "\r\n", 400},
      {"extensions past the limit in all", kChunkedHead + ManyExtendedChunks(40, 1024), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    // The result is ignored on purpose: the listener may refuse and close before a long request
    // has been written in full, and then the send can fail.
    connection.Send(c.request);
    const std::string raw = connection.ReadResponse(5000ms);
    if (c.status != 0) {
      const auto response = testing::ParseResponse(raw);
      ASSERT_TRUE(response.has_value()) << raw;
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(HeaderOf(*response, "connection"), "close");
    }
    EXPECT_TRUE(connection.PeerClosed());
    // A fresh connection after every case shows that the listener itself survived. Each of these
    // uploads leaves one drop, which the count at the end relies on.
    const auto after = Exchange(port(), Post("/upload", "still serving"));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, 200);
  }
  // Only the uploads in between were stored: no refused request left a drop behind.
  EXPECT_EQ(ListDir(storage_).size(), std::size(cases));
}

TEST_F(ListenerTest, StalledConnectionsAreClosedAfterTheirTimeout) {
  limits_.headerTimeout = 300ms;
  limits_.idleTimeout = 300ms;
  Serve();
  struct Case {
    const char* name;
    std::string sent;  // then nothing more
    std::string logged;
  };
  // The first case runs into the header time, the other two into the idle time. In the last one
  // the request is complete and answered, so only the wait for a further request can close the
  // connection.
  const Case cases[] = {
      {"header never finished", "GET / HTTP/1.1\r\nX: ", "no complete request header"},
      {"body never finished", "POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       "no progress within idle_timeout"},
      {"nothing after an answer", "GET /x HTTP/1.1\r\nHost: t\r\n\r\n",
       "no progress within idle_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(c.sent));
    EXPECT_TRUE(connection.PeerClosed(5000ms));
  }
  // Closes within a second of each other are summarised; the listener's end logs what it held.
  listener_->Stop();
  // The thread must have left Serve before the listener is destroyed. Resetting listener_ then
  // also tells the fixture's destructor that nothing is left to stop.
  thread_.join();
  listener_.reset();
  EXPECT_TRUE(LogShows("http: connection closed: no complete request header", 1)) << Log();
  EXPECT_TRUE(LogShows("http: connection closed: no progress within idle_timeout", 2)) << Log();
  EXPECT_TRUE(ListDir(storage_).empty());
}

TEST_F(ListenerTest, AHeaderTrickledByteByByteStillHasOnlyTheHeaderTime) {
  limits_.headerTimeout = 300ms;
  // Longer than the whole test, so the idle time can't be what closes the connection.
  limits_.idleTimeout = 10s;
  Serve();
  RawConnection connection(port());
  ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\n"));
  const auto until = std::chrono::steady_clock::now() + 5s;
  // A byte every 20 ms is steady progress, yet the header must not get more time for it. The loop
  // should end because a send fails after the close; the five seconds only keep a failing test
  // from running on.
  while (connection.Send("X") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(connection.PeerClosed(1000ms));
  EXPECT_LT(std::chrono::steady_clock::now(), until);
  EXPECT_TRUE(LogShows("no complete request header within header_timeout"));
}

// A transfer that keeps moving is never cut, however long it takes in all.
TEST_F(ListenerTest, SlowTransfersThatKeepMovingAreNotCut) {
  // Each pause of 50 ms stays well below the timeout, while the whole upload takes at least three
  // times as long as the timeout.
  limits_.idleTimeout = 200ms;
  limits_.headerTimeout = 200ms;
  config_.MaxFileSize = 1 << 20;
  Serve([](const Request& request) {
    Response response;
    response.body =
        request.method == "POST" ? std::to_string(request.body.size()) : std::string(4 << 20, 'a');
    return response;
  });

  {
    RawConnection upload(port());
    ASSERT_TRUE(upload.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\n"));
    for (int i = 0; i < 12; ++i) {  // 0.6 s in all, three idle timeouts
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(upload.Send("b"));
    }
    const auto stored = testing::ParseResponse(upload.ReadResponse());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->body, "12");
  }

  // The reader takes the 4 MiB answer in small sips through a small receive window.
  RawConnection download(port());
  // The receive window is kept small so that less of the answer can wait in the client's buffers,
  // and the listener's writes depend on how fast the reader takes it.
  const int small = 16 * 1024;
  ::setsockopt(download.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(download.Send("GET /down HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::size_t received = 0;
  std::array<char, 64 * 1024> sip{};
  const auto started = std::chrono::steady_clock::now();
  // Everything received is counted, header and chunk framing included, so the loop may stop
  // slightly before the end of the body.
  while (received < (4u << 20)) {
    const ssize_t n = ::recv(download.fd(), sip.data(), sip.size(), 0);
    ASSERT_GT(n, 0) << "cut after " << received << " bytes" << Log();
    received += static_cast<std::size_t>(n);
    // Pauses are made only in the first 800 ms; after that the rest is read at full speed. The
    // check below then makes sure that the transfer outlasted three idle timeouts, without which
    // the test would prove nothing.
    if (std::chrono::steady_clock::now() - started < 800ms) std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_EQ(Log().find("connection closed"), std::string::npos) << Log();
}

TEST_F(ListenerTest, PastTheConnectionCapAcceptingWaitsForAConnectionToEnd) {
  limits_.maxConnections = 2;
  Serve();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(held.back()->Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Reading an answer proves that this connection was accepted and holds a place before the next
    // step.
    ASSERT_FALSE(held.back()->ReadResponse().empty());
  }
  ASSERT_TRUE(LogShows("http: connection limit reached (2 open)"));

  // Connecting and sending succeed although nobody accepts yet, because the kernel completes the
  // handshake and buffers the request. Only the missing answer shows that the connection is
  // waiting.
  RawConnection waiting(port());
  ASSERT_TRUE(waiting.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(waiting.ReadResponse(300ms), "");
  // The held connections are still served meanwhile.
  ASSERT_TRUE(held[0]->Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(held[0]->ReadResponse().empty());

  // Closing this client's end frees a place. The waiting connection is then accepted and its
  // earlier request answered, with nothing sent again.
  held[1].reset();
  const auto answer = testing::ParseResponse(waiting.ReadResponse());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
}

TEST_F(ListenerTest, AConnectionPastItsAddressCapIsClosedAtOnce) {
  limits_.maxConnectionsPerAddress = 1;
  Serve();
  RawConnection first(port());
  ASSERT_TRUE(first.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_FALSE(first.ReadResponse().empty());

  RawConnection second(port());
  // The result does not matter, since the connection may already be closed by then. The check
  // below expects no bytes at all, not even an error answer.
  second.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(second.ReadUntilClosed(5000ms), "");
  EXPECT_TRUE(LogShows("http: connection closed: too many connections from one address"));

  ASSERT_TRUE(first.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(first.ReadResponse().empty());
  // The client ends its side first and then waits for the listener to close, so the next
  // connection is made only after that.
  first.ShutdownWrite();
  EXPECT_TRUE(first.PeerClosed());
  // Its place is free again once it is gone.
  const auto answer = Exchange(port(), "GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
}

TEST_F(ListenerTest, AClientVanishingMidBodyStoresNothing) {
  Serve();
  {
    // The block's end destroys the connection with 4 of the 50 announced bytes sent, so nobody is
    // left to read an answer.
    RawConnection connection(port());
    ASSERT_TRUE(
        connection.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 50\r\n\r\nhalf"));
  }
  {
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(
        "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n"));
    // Ends only the sending side, so the client can still read the 400 that a body without its
    // last chunk earns.
    connection.ShutdownWrite();
    const auto response = testing::ParseResponse(connection.ReadResponse());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 400);
  }
  const auto after = Exchange(port(), Post("/upload", "whole"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
  // The directory holds exactly the last upload, under its id; neither truncated body became a
  // drop.
  EXPECT_EQ(ListDir(storage_), std::vector<std::string>{after->body});
}

TEST_F(ListenerTest, AFailingHandlerIsAnInternalError) {
  Serve([](const Request& request) -> Response {
    if (request.path == "/throw") throw std::runtime_error("boom");
    return Response{};
  });
  const auto failed = Exchange(port(), "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, 500);
  // The log is read without waiting, so the exception's text must have been written before the
  // client got its answer.
  EXPECT_NE(Log().find("boom"), std::string::npos);
  // An exception in one request must not take the listener down with it.
  EXPECT_EQ(Exchange(port(), "GET /fine HTTP/1.1\r\nHost: t\r\n\r\n")->status, 200);
}

TEST(Listen, ReportsAPortInUse) {
  const Logger log(-1);
  // Listen alone binds the port, without Serve being called. `first` has to stay alive while the
  // second attempt is made, or the port would be free again.
  auto first = HttpListener::Listen(
      "", 0, [](const Request&) { return Response{}; }, log);
  ASSERT_TRUE(first.has_value());
  const std::string port = std::to_string((*first)->Port());
  auto second = HttpListener::Listen(
      port, 0, [](const Request&) { return Response{}; }, log);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "listen tcp :" + port + ": bind: Address already in use");

  // 99999 is above the highest port, 65535, and the other is a name that can't be resolved to a
  // port. Only the start of the message is compared, leaving the reason after it open.
  for (const char* bad : {"99999", "no-such-service"}) {
    SCOPED_TRACE(bad);
    const auto refused = HttpListener::Listen(
        bad, 0, [](const Request&) { return Response{}; }, log);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with(std::string("listen tcp :") + bad + ": "));
  }
}

}  // namespace
}  // namespace korvel::server
