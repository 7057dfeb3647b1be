// What the real server admits: drops guarded by a claim token, uploads refused by the storage
// quotas and by the rate limit per client, and whose X-Forwarded-For it believes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/drop_helpers.hpp"
#include "tests/support/claim_text.hpp"
#include "tests/support/header_lookup.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"

namespace korvel::testing {
namespace {

// A server whose korvel.json adds `settings` (JSON members) to the usual ones.
ServerSettings With(const std::string& settings) {
  // The settings text is pasted after a comma and before the closing brace, so it must be at least
  // one JSON member with no comma at either end. The 1 MiB max_file_size lies above every body
  // sent here, which leaves the refusals below to the quotas and the rate.
  ServerSettings server;
  server.rawConfig =
      R"({"port":"@PORT@","storage_path":"uploads","max_file_size":1048576,)" + settings + "}";
  return server;
}

// Each header passed in must end with its own CRLF, because Content-Length follows directly. The
// length is counted from the body, so the two agree.
std::string Upload(std::string_view body, std::string_view headers = "") {
  return "POST /upload HTTP/1.1\r\nHost: t\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string Download(std::string_view id, std::string_view headers = "",
                     std::string_view method = "GET") {
  return std::string(method) + " /download/" + std::string(id) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(headers) + "\r\n";
}

// The status of one exchange, 0 when there was no answer.
int StatusOf(std::uint16_t port, const std::string& request) {
  const auto answer = Exchange(port, request);
  return answer ? answer->status : 0;
}

TEST(Admission, AClaimTokenGuardsADropUntilTheRightOneComes) {
  ServerProcess server(KORVEL_BINARY);
  // The server is given only the hash of this token at upload; the token itself is first sent with
  // the last download.
  const std::string token = PseudoRandomBytes(32, 7);
  const auto stored = Exchange(
      server.port(), Upload("sealed", "Korvel-Claim-Hash: " + ClaimText(Sha256Of(token)) + "\r\n"));
  ASSERT_TRUE(stored && stored->status == 200);
  const std::string id = stored->body;

  // No claim, one made from 5 bytes, and one of the right length from another seed. The drop must
  // still be stored after each refusal, or a guess would burn it.
  for (const std::string& claim :
       {std::string(), "Korvel-Claim: " + ClaimText("wrong") + "\r\n",
        "Korvel-Claim: " + ClaimText(PseudoRandomBytes(32, 8)) + "\r\n"}) {
    SCOPED_TRACE(claim);
    const auto refused = Exchange(server.port(), Download(id, claim));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "Wrong or missing claim token\n");
    EXPECT_EQ(server.StoredDrops(), std::vector<std::string>{id});
  }
  // HEAD needs no token and burns nothing: it reports the 6 bytes of "sealed", and the GET after
  // it still gets them. An answer to HEAD has no body although it declares a length.
  RawConnection head(server.port());
  ASSERT_TRUE(head.Send(Download(id, "", "HEAD")));
  const auto looked = ParseResponse(head.ReadResponse(5000ms, true), true);
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(looked->status, 200);
  EXPECT_EQ(HeaderOf(*looked, "content-length"), "6");

  const auto served =
      Exchange(server.port(), Download(id, "Korvel-Claim: " + ClaimText(token) + "\r\n"));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "sealed");
  EXPECT_TRUE(server.StoredDrops().empty());

  // The download above emptied the store, so an empty store afterwards shows that the refused
  // upload left nothing.
  const auto bad = Exchange(server.port(), Upload("sealed", "Korvel-Claim-Hash: short\r\n"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Invalid claim hash\n");
  EXPECT_TRUE(server.StoredDrops().empty());
}

TEST(Admission, AFullStoreRefusesUploadsAndStillServesDownloads) {
  ServerProcess server(KORVEL_BINARY, With(R"("min_free_space":0,"max_storage":100000)"));
  const std::string first = UploadRaw(server.port(), std::string(60000, 'a'));
  ASSERT_FALSE(first.empty());

  // Refused on the declared length, the client still sending: it reads the answer, not a reset.
  RawConnection declared(server.port());
  ASSERT_TRUE(declared.connected());
  // 60000 stored plus 900000 would pass the 100000 allowed, while 900000 alone is under
  // max_file_size: the answer is 507, not 413. The result of Send is ignored because the server
  // may answer and close before it has taken the whole body.
  declared.Send(Upload(PseudoRandomBytes(900000, 1)));
  const auto refused = ParseResponse(declared.ReadResponse());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->statusLine, "HTTP/1.1 507 Insufficient Storage");
  EXPECT_EQ(refused->body, "Insufficient Storage\n");
  EXPECT_TRUE(declared.PeerClosed());

  // A chunked body is cut off where it would cross.
  RawConnection chunked(server.port());
  ASSERT_TRUE(chunked.connected());
  std::string request = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 2710 is hex for 10000. With 40000 bytes of room left, four chunks fit and the fifth crosses;
  // no length is declared, so the server can only find out by counting.
  for (int i = 0; i < 10; ++i) request += "2710\r\n" + std::string(10000, 'c') + "\r\n";
  chunked.Send(request + "0\r\n\r\n");
  const auto cut = ParseResponse(chunked.ReadResponse());
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->status, 507);
  EXPECT_EQ(server.StoredDrops(), std::vector<std::string>{first});

  const auto served = Exchange(server.port(), DownloadRequest(first));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body.size(), 60000u);
  // The room it held is free again.
  EXPECT_FALSE(UploadRaw(server.port(), std::string(100000, 'b')).empty());
  EXPECT_NE(server.process().Stderr().find(" Upload rejected: insufficient storage\n"),
            std::string::npos);
}

TEST(Admission, TooLittleFreeSpaceRefusesEveryUpload) {
  // More than any test machine has free.
  ServerProcess server(KORVEL_BINARY, With(R"("min_free_space":4611686018427387904)"));
  // max_storage is not set here, and four bytes are far below max_file_size, so the free-space
  // floor is what refuses them.
  EXPECT_EQ(StatusOf(server.port(), Upload("tiny")), 507);
  EXPECT_TRUE(server.StoredDrops().empty());
}

TEST(Admission, UploadsPastTheRateAreRefusedPerClient) {
  struct Case {
    const char* name;
    const char* proxies;
    bool believed;  // X-Forwarded-For names the client
  };
  const Case cases[] = {
      {"no proxies", "[]", false},
      {"another proxy", R"(["10.0.0.0/8","::2"])", false},
      {"loopback trusted", R"(["127.0.0.1"])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own server, so its counts begin at zero and 2/h admits exactly two
    // uploads. The proxies text goes in as a JSON array.
    ServerProcess server(
        KORVEL_BINARY, With(std::string(R"("upload_rate":"2/h","trusted_proxies":)") + c.proxies));
    const auto from = [](const char* client) {
      return std::string("X-Forwarded-For: ") + client + "\r\n";
    };
    const auto first = Exchange(server.port(), Upload("1", from("203.0.113.1")));
    ASSERT_TRUE(first && first->status == 200);
    EXPECT_EQ(StatusOf(server.port(), Upload("2", from("203.0.113.1"))), 200);
    const auto refused = Exchange(server.port(), Upload("3", from("203.0.113.1")));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->statusLine, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(refused->body, "Too Many Requests\n");
    const int retryAfter = std::stoi(HeaderOf(*refused, "retry-after"));
    EXPECT_GE(retryAfter, 3600);
    EXPECT_LE(retryAfter, 5400);
    // Another client behind a believed proxy has its own count; otherwise all are one.
    EXPECT_EQ(StatusOf(server.port(), Upload("4", from("203.0.113.2"))), c.believed ? 200 : 429);
    // Two uploads from the first client, plus the one from the second when it is counted
    // separately; refused uploads must leave no file.
    EXPECT_EQ(server.StoredDrops().size(), c.believed ? 3u : 2u);
    const std::string log = server.process().Stderr();
    // A header that is not believed has no effect on the log either, which then names the address
    // of the connection.
    const std::string named = c.believed ? "203.0.113.1" : "127.0.0.1";
    EXPECT_NE(log.find(" Upload rejected: too many uploads from " + named + "\n"),
              std::string::npos)
        << log;
    // Downloads are not refused.
    EXPECT_EQ(StatusOf(server.port(), DownloadRequest(first->body)), 200);
  }
}

}  // namespace
}  // namespace korvel::testing
