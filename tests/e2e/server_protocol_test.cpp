// The drop protocol through the real server binary over raw sockets, including what a normal
// client cannot send: HTTP/1.0, bad chunking, 100-continue, simultaneous downloads of one drop.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/header_lookup.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/size_limit.hpp"

namespace korvel::testing {
namespace {

// Drives a real server with hand-written requests and checks its answers together with its log and
// the files in its storage. An upload answers with the drop's id, which the tests put into the
// download request that follows. Exchange serves for a single request and its answer;
// RawConnection is used where the HTTP version, a pause before the body or the moment of sending
// matters. StoredDrops shows whether a request kept, took or left behind a drop.
std::string Get(std::string_view target, std::string_view version = "1.1") {
  return "GET " + std::string(target) + " HTTP/" + std::string(version) + "\r\nHost: t\r\n\r\n";
}

TEST(ServerProtocol, ADropIsStoredServedOnceAndBurnt) {
  // The limit equals the size of the drop, so this also shows that an upload of exactly the limit
  // is accepted.
  ServerProcess server(KORVEL_BINARY, WithLimit(3000));
  const std::string sealed(3000, 'S');

  const auto stored = Exchange(server.port(), UploadRequest(sealed));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->status, 200);
  const std::string id = stored->body;
  // The id is 32 hex digits in groups of 8, 4, 4, 4 and 12 with four hyphens between them, 36
  // characters.
  EXPECT_EQ(HeaderOf(*stored, "content-length"), "36");
  EXPECT_EQ(server.StoredDrops(), std::vector<std::string>{id});

  // An HTTP/1.0 client gets a long drop delimited by the close of the connection.
  RawConnection old(server.port());
  ASSERT_TRUE(old.Send(Get("/download/" + id, "1.0")));
  // HTTP/1.0 has no chunked coding and this answer carries no length, so only the close tells the
  // reader that the body is complete.
  const auto served = ParseResponse(old.ReadUntilClosed());
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, sealed);
  EXPECT_EQ(served->headers.count("content-length"), 0u);
  EXPECT_FALSE(served->chunked);
  EXPECT_TRUE(server.StoredDrops().empty());

  const auto again = Exchange(server.port(), Get("/download/" + id));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, "File not found or already burnt\n");

  const std::string log = server.process().Stderr();
  EXPECT_NE(log.find(" Stored new item: " + id + " (3000 bytes)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Item retrieved and burned: " + id + "\n"), std::string::npos) << log;
}

TEST(ServerProtocol, RefusalsAndRedirects) {
  ServerProcess server(KORVEL_BINARY, WithLimit(3000));
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::string location;
  };
  // The bodies of the redirects are left empty because they are not compared. "zz" is no
  // hexadecimal chunk size, and 3001 bytes is the smallest upload over the limit. The encoded dots
  // are answered like an unknown drop, while the plain "//" and "/./" lead to a redirect to the
  // shortened path.
  const Case cases[] = {
      {"other method on upload", Get("/upload"), 405, "Method not allowed\n", ""},
      {"one byte over the limit", UploadRequest(std::string(3001, 'x')), 413, "File too large\n",
       ""},
      {"bad chunking",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400,
       "Bad Request\n", ""},
      {"unknown path", Get("/index.html"), 404, "404 page not found\n", ""},
      {"never stored", Get("/download/01234567-89ab-4cde-8f01-23456789abcd"), 404,
       "File not found or already burnt\n", ""},
      {"encoded dots", Get("/download/%2e%2e"), 404, "File not found or already burnt\n", ""},
      {"bare download", Get("/download?x=1"), 301, "", "/download/?x=1"},
      {"unclean path", Get("//download/./id"), 301, "", "/download/id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = Exchange(server.port(), c.request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(HeaderOf(*response, "location"), c.location);
      continue;
    }
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(HeaderOf(*response, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(HeaderOf(*response, "x-content-type-options"), "nosniff");
  }
  // Neither the oversized upload nor the badly chunked one may leave a file behind.
  EXPECT_TRUE(server.StoredDrops().empty());
  const std::string log = server.process().Stderr();
  std::size_t rejected = 0;
  // Searching again from at + 1 finds the next occurrence. Two uploads in the table fail, but only
  // the one over the limit may log this line, hence exactly one.
  for (auto at = log.find(" Upload rejected: too large\n"); at != std::string::npos;
       at = log.find(" Upload rejected: too large\n", at + 1)) {
    ++rejected;
  }
  EXPECT_EQ(rejected, 1u) << log;
}

// Preflights, WebDAV clients, lower-case methods and invented ones are told which methods a
// download answers, and the drop waits for its GET.
TEST(ServerProtocol, OnlyGetTakesADrop) {
  ServerProcess server(KORVEL_BINARY);
  const std::string sealed(3000, 'S');
  const std::string id = UploadRaw(server.port(), sealed);
  ASSERT_FALSE(id.empty());
  // Method names are case-sensitive, so "head" is not HEAD and is refused like an invented one.
  for (const char* method : {"OPTIONS", "PROPFIND", "DELETE", "head", "BREW"}) {
    SCOPED_TRACE(method);
    const auto refused = Exchange(server.port(), DownloadRequest(id, method));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 405);
    EXPECT_EQ(refused->body, "Method not allowed\n");
    EXPECT_EQ(HeaderOf(*refused, "allow"), "GET, HEAD");
    EXPECT_EQ(HeaderOf(*refused, "x-content-type-options"), "nosniff");
    // The storage is checked after each refusal, so a failure names the method that took the drop.
    EXPECT_EQ(server.StoredDrops(), std::vector<std::string>{id});
  }
  // The drop is fetched at the end to show that its contents, not just its file name, outlived the
  // refusals.
  const auto served = Exchange(server.port(), DownloadRequest(id));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, sealed);
  EXPECT_EQ(HeaderOf(*served, "x-content-type-options"), "nosniff");
  EXPECT_TRUE(server.StoredDrops().empty());
}

TEST(ServerProtocol, ContinueThenChunkedBothWays) {
  ServerProcess server(KORVEL_BINARY);
  const std::string sealed(5000, 'c');
  RawConnection connection(server.port());
  // Only the header is sent at first. The body waits for the interim answer, as a client that asks
  // for 100-continue would do.
  ASSERT_TRUE(
      connection.Send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nExpect: "
                      "100-continue\r\n\r\n"));
  EXPECT_EQ(connection.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  // The chunk size is hexadecimal: 1388 is 4096 + 768 + 128 + 8 = 5000, the length of sealed, and
  // has to change with it. The zero chunk ends the body.
  ASSERT_TRUE(connection.Send("1388\r\n" + sealed + "\r\n0\r\n\r\n"));
  const auto stored = ParseResponse(connection.ReadResponse());
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->status, 200);

  // The download uses the same connection, so it also shows that the server read the upload to its
  // exact end and kept the connection open.
  ASSERT_TRUE(connection.Send(Get("/download/" + stored->body)));
  const auto served = ParseResponse(connection.ReadResponse());
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->chunked);
  EXPECT_EQ(served->body, sealed);
}

TEST(ServerProtocol, SimultaneousDownloadsOfOneDropServeItOnce) {
  ServerProcess server(KORVEL_BINARY);
  const auto stored = Exchange(server.port(), UploadRequest("only once"));
  ASSERT_TRUE(stored.has_value());
  const std::string request = Get("/download/" + stored->body);

  constexpr int kClients = 50;
  std::vector<std::unique_ptr<RawConnection>> connections;
  // Connections are opened before any thread starts, so that the time to connect does not spread
  // the requests out.
  for (int i = 0; i < kClients; ++i) {
    connections.push_back(std::make_unique<RawConnection>(server.port()));
  }
  // The count has to equal the number of threads: with fewer arrivals they would wait for ever.
  // The last to arrive releases them together.
  std::latch ready(kClients);
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (auto& connection : connections) {
    // The plain pointer is copied into each thread, while the vector keeps ownership and outlives
    // the threads, which are joined below.
    clients.emplace_back([&, raw = connection.get()] {
      ready.arrive_and_wait();
      raw->Send(request);
      const auto response = ParseResponse(raw->ReadResponse());
      // A missing answer or a wrong body raises neither counter, so the totals of 1 and 49 also
      // prove that all 50 clients were answered properly.
      if (response && response->status == 200 && response->body == "only once") ++served;
      if (response && response->status == 404) ++refused;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(refused.load(), kClients - 1);
}

}  // namespace
}  // namespace korvel::testing
