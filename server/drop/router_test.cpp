/*
 * Tests routing at two levels. Resolve and IsCleanPath are checked as pure functions over tables
 * of paths, and Dispatch is run with a real directory store to see which handler answers and which
 * headers the router adds. Drops are made either by dispatching an upload, whose response body is
 * the new ID, or by writing to the store directly where a test needs attributes or a set time.
 * Tests that look at a drop with HEAD do so before the GET that burns it.
 */
#include "server/drop/router.hpp"

#include "server/store/directory/directory_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/http/request_target.hpp"
#include "server/store/drop_id.hpp"
#include "tests/support/file_time.hpp"
#include "tests/support/header_lookup.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

using korvel::testing::HeaderOf;
using namespace std::chrono_literals;

TEST(Resolve, RoutesOnTheTargetAsSent) {
  struct Case {
    const char* target;
    RouteKind kind;
    // Empty for all routes but redirects.
    const char* location;
  };
  // Some redirects take two steps: "/download/." cleans to "/download", without a slash because
  // the input does not end in one, and that path is then redirected to "/download/" on the next
  // request.
  const Case cases[] = {
      {"/upload", RouteKind::kUpload, ""},
      {"/upload?x=1", RouteKind::kUpload, ""},
      {"/upload/", RouteKind::kNotFound, ""},
      {"/uploads", RouteKind::kNotFound, ""},
      {"/UPLOAD", RouteKind::kNotFound, ""},
      {"/download/", RouteKind::kDownload, ""},
      {"/download/abc", RouteKind::kDownload, ""},
      {"/download/a/b", RouteKind::kDownload, ""},
      // Escapes are not decoded for routing: an encoded ".." or "/" stays inside the ID.
      {"/download/%2e%2e", RouteKind::kDownload, ""},
      {"/download/..%2f..%2fetc", RouteKind::kDownload, ""},
      {"/%75pload", RouteKind::kNotFound, ""},
      {"/download", RouteKind::kRedirect, "/download/"},
      {"/download?x=1&y", RouteKind::kRedirect, "/download/?x=1&y"},
      {"/revoke/abc", RouteKind::kRevoke, ""},
      {"/revoke/", RouteKind::kRevoke, ""},
      {"/revoke", RouteKind::kNotFound, ""},
      {"/revoke//abc", RouteKind::kRedirect, "/revoke/abc"},
      {"/", RouteKind::kPage, ""},
      {"/d/x", RouteKind::kPage, ""},
      {"/assets/send.js", RouteKind::kPage, ""},
      {"/d", RouteKind::kNotFound, ""},
      {"/assetsx", RouteKind::kNotFound, ""},
      {"/favicon.ico", RouteKind::kNotFound, ""},
      // Unclean paths go to their clean form, query kept.
      {"//upload", RouteKind::kRedirect, "/upload"},
      {"/./upload", RouteKind::kRedirect, "/upload"},
      {"/x/../upload?a=b", RouteKind::kRedirect, "/upload?a=b"},
      {"/../../upload", RouteKind::kRedirect, "/upload"},
      {"/download//id", RouteKind::kRedirect, "/download/id"},
      {"/download/./", RouteKind::kRedirect, "/download/"},
      {"/download/.", RouteKind::kRedirect, "/download"},
      {"/download/..", RouteKind::kRedirect, "/"},
      {"/download/x/..", RouteKind::kRedirect, "/download"},
      {"/download/x/../", RouteKind::kRedirect, "/download/"},
      {"//", RouteKind::kRedirect, "/"},
      // A query is not part of the path.
      {"/download/id?../..", RouteKind::kDownload, ""},
      // Absolute form, as sent to proxies.
      {"http://example.com/upload", RouteKind::kUpload, ""},
      {"http://example.com/download/x?q", RouteKind::kDownload, ""},
      {"http://example.com", RouteKind::kPage, ""},
      {"http://example.com/x", RouteKind::kNotFound, ""},
      {"*", RouteKind::kNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Route route = Resolve(c.target);
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(route.location, c.location);
  }
}

// CleanPath serves as the reference here: IsCleanPath is a separate loop that builds no string,
// and the two have to agree or Resolve would redirect a path to itself or let an unclean one
// through.
TEST(IsCleanPath, AgreesWithCleanPathOnEveryShortPath) {
  // Every string of up to seven characters over "/", "." and "a": all the shapes that matter.
  std::vector<std::string> paths = {""};
  // Walks the list by index while it grows, since push_back may move the elements and would
  // invalidate iterators. Strings of seven characters are not extended, so the loop ends, with 1 +
  // 3 + 9 + ... + 2187 = 3280 paths.
  for (std::size_t at = 0; at < paths.size(); ++at) {
    if (paths[at].size() < 7) {
      for (const char c : {'/', '.', 'a'}) paths.push_back(paths[at] + c);
    }
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // Paths without a leading slash count as unclean on both sides: "a" becomes "/a", and the
    // empty path becomes "/".
    EXPECT_EQ(IsCleanPath(path), CleanPath(path) == path);
  }
}

// Builds a request with its path decoded from the target; a target that does not decode gets an
// empty path, while routing still sees it as sent.
Request Get(std::string target, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  // Has to come before the next line, which moves `target` away.
  request.path = DecodeTargetPath(target).value_or("");
  request.target = std::move(target);
  return request;
}

class DispatchTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // The store's root is the temporary directory itself, so a drop's file is dir_ / id; the tests
  // that set a file's time rely on that.
  std::unique_ptr<DirectoryStore> store_ = DirectoryStore::Open(dir_.path().string()).value();
  // -1 is not an open descriptor; no test in this fixture reads the log.
  Logger log_{-1};
};

TEST_F(DispatchTest, UnknownPathsGetAPlainTextNotFound) {
  const Response response = Dispatch(Get("/nothing/here"), *store_, log_);
  EXPECT_EQ(response.status, 404);
  // Dispatch passes the text without a newline; ErrorResponse adds it.
  EXPECT_EQ(response.body, "404 page not found\n");
  EXPECT_EQ(HeaderOf(response, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOf(response, "X-Content-Type-Options"), "nosniff");
}

TEST_F(DispatchTest, RedirectsEscapeWhatTheyEcho) {
  const Response response = Dispatch(Get("/a/../download?<script>\"x\"&y"), *store_, log_);
  EXPECT_EQ(response.status, 301);
  // The path is cleaned and the query kept. "<", ">" and the quotes are printable ASCII, so they
  // stay as they are in the header; it is the HTML body below that has to escape them.
  EXPECT_EQ(HeaderOf(response, "Location"), "/download?<script>\"x\"&y");
  EXPECT_EQ(HeaderOf(response, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.body,
            "<a href=\"/download?&lt;script&gt;&#34;x&#34;&amp;y\">Moved Permanently</a>.\n\n");

  const Response bytes = Dispatch(Get("//download/\xc3\xa9"), *store_, log_);
  // The two bytes of the UTF-8 character are escaped one by one, in upper-case hex.
  EXPECT_EQ(HeaderOf(bytes, "Location"), "/download/%C3%A9");

  // Not "/\evil.example", which browsers take for another host.
  const Response backslash = Dispatch(Get("/./\\evil.example"), *store_, log_);
  EXPECT_EQ(HeaderOf(backslash, "Location"), "/%5Cevil.example");
}

TEST_F(DispatchTest, RedirectsOfOtherMethodsHaveNoBody) {
  const Response response = Dispatch(Get("/download", "POST"), *store_, log_);
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(HeaderOf(response, "Location"), "/download/");
  // The link is written for GET and HEAD alone, so a POST gets nothing but the Location.
  EXPECT_TRUE(response.body.empty());
}

TEST_F(DispatchTest, RoutesReachTheHandlers) {
  // Each expected answer belongs to one handler, so it tells which route was taken: "already
  // burnt" comes from the download side, the bare "File not found" from revoking.
  EXPECT_EQ(Dispatch(Get("/upload"), *store_, log_).body, "Method not allowed\n");
  EXPECT_EQ(Dispatch(Get("/download/x"), *store_, log_).body, "File not found or already burnt\n");
  // Sent as POST because the revoke handler checks the method first and would answer a GET with
  // 405 before looking at the ID.
  EXPECT_EQ(Dispatch(Get("/revoke/x", "POST"), *store_, log_).body, "File not found\n");
  EXPECT_EQ(HeaderOf(Dispatch(Get("/"), *store_, log_), "Content-Type"),
            "text/html; charset=utf-8");
}

TEST_F(DispatchTest, DownloadsAreNeverCachedAndHeadNamesTheSizeWithoutTakingTheDrop) {
  Request upload = Get("/upload", "POST");
  upload.body = std::string(5000, 's');
  // The body of a successful upload is the bare ID, ready to be put into a target.
  const std::string id = Dispatch(upload, *store_, log_).body;

  const Response head = Dispatch(Get("/download/" + id, "HEAD"), *store_, log_);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(HeaderOf(head, "Korvel-Size"), "5000");
  EXPECT_EQ(HeaderOf(head, "Cache-Control"), "no-store");

  const Response taken = Dispatch(Get("/download/" + id), *store_, log_);
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(HeaderOf(taken, "Cache-Control"), "no-store");
  // HeaderOf gives an empty string here for a header that is absent: the size is named in answers
  // to HEAD, not to GET.
  EXPECT_EQ(HeaderOf(taken, "Korvel-Size"), "");
  const Response gone = Dispatch(Get("/download/" + id, "HEAD"), *store_, log_);
  EXPECT_EQ(gone.status, 404);
  // A missing drop has no length, so a 404 carries no size even for HEAD.
  EXPECT_EQ(HeaderOf(gone, "Korvel-Size"), "");
}

// A browser's preflight, a WebDAV client, a lower-case "head" or an invented method must not
// burn a drop: only GET takes it, and the rest are turned away before any storage.
TEST_F(DispatchTest, OnlyGetTakesADrop) {
  Request upload = Get("/upload", "POST");
  upload.body = "sealed";
  const std::string id = Dispatch(upload, *store_, log_).body;
  const std::string target = "/download/" + id;

  struct Case {
    const char* method;
    int status;
  };
  const Case cases[] = {
      {"OPTIONS", 405}, {"PROPFIND", 405}, {"DELETE", 405}, {"head", 405}, {"get", 405},
      {"BREW", 405},    {"POST", 405},     {"PUT", 405},    {"HEAD", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const Response answer = Dispatch(Get(target, c.method), *store_, log_);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(HeaderOf(answer, "Allow"), c.status == 405 ? "GET, HEAD" : "");
    // Checked after each method, since all cases share one drop: a method that took it is named by
    // the trace, and ASSERT stops before the later cases fail for the same reason.
    ASSERT_TRUE(store_->Stat(id)) << "the drop was taken";
  }

  // After nine requests the drop is still whole, and this GET is the one that removes it.
  EXPECT_EQ(Dispatch(Get(target), *store_, log_).body, "sealed");
  EXPECT_FALSE(store_->Stat(id));
}

// Whatever the answer, a browser must not read a download as a page or a script.
TEST_F(DispatchTest, EveryDownloadAnswerForbidsSniffing) {
  // Writes a drop straight to the store, so that it can carry attributes, and returns the target
  // that downloads it. The content is a script, which is what a sniffing browser would run.
  const auto stored = [this](const DropAttributes& attributes) {
    const std::string id = NewDropId();
    auto writer = store_->Create(id, attributes).value();
    EXPECT_TRUE(writer->Write(std::string_view("<script>alert(1)</script>")));
    EXPECT_TRUE(writer->Publish());
    return "/download/" + id;
  };
  // Get() sets no headers, so no request here presents a claim and the GET of this drop is refused
  // with 403.
  const std::string claimed = stored({.claimHash = std::string(32, 'h')});
  struct Case {
    const char* name;
    Request request;
    int status;
  };
  // The drops are stored while this table is being built, one for each stored({}), so serving the
  // first does not take away the one that is looked at.
  const Case cases[] = {
      {"served", Get(stored({})), 200},           {"looked at", Get(stored({}), "HEAD"), 200},
      {"claim refused", Get(claimed), 403},       {"missing", Get("/download/" + NewDropId()), 404},
      {"not a drop ID", Get("/download/x"), 404}, {"other method", Get(claimed, "OPTIONS"), 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Response> answer = Dispatch(c.request, *store_, log_);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(HeaderOf(*answer, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(HeaderOf(*answer, "Cache-Control"), "no-store");
    // Error answers already carry this header, as the 404 test above shows, so adding it again
    // without looking would send it twice.
    EXPECT_EQ(std::count_if(answer->headers.begin(), answer->headers.end(),
                            [](const auto& field) {
                              return SameHeaderName(field.first, "X-Content-Type-Options");
                            }),
              1);
  }
}

// Clients and the page learn the server's terms from a refusal or a look, and a drop's format
// and expiry from a look, whichever path answers: the whole-body handler or the streamed upload's
// sink.
TEST_F(DispatchTest, TermsFormatAndExpiryHeadersOnEveryPath) {
  const auto storedAt = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;
  const auto stored = [&](std::string_view bytes) {
    const std::string id = NewDropId();
    auto writer = store_->Create(id, {}).value();
    // An empty drop is published without a write, which leaves no first bytes to tell a format by.
    if (!bytes.empty()) {
      EXPECT_TRUE(writer->Write(bytes));
    }
    EXPECT_TRUE(writer->Publish());
    // Done after publishing, so that writing the file cannot change the time again; the expected
    // expiry is reckoned from this time.
    testing::SetModified(dir_.path() / id, storedAt);
    return "/download/" + id;
  };
  const std::string sealedText = stored("bm9uY2UtYW5kLWNpcGhlcnRleHQ=");
  // The opening bytes set this drop apart from the text above: the table expects format 2 here and
  // format 1 there.
  const std::string chunked = stored("\x8BKORVEL\x02 and the rest");
  const std::string empty = stored("");
  Request tooLarge = Get("/upload", "POST");
  // The outcome alone leads to the 413; the request needs no oversized body.
  tooLarge.bodyOutcome = BodyOutcome::kTooLarge;
  const ServerTerms terms{.maxFileSize = 1234, .retention = 90min};
  // Stored at 12:00:00, plus the retention of 90 minutes.
  constexpr const char* kExpires = "Sun, 01 Mar 2026 13:30:00 GMT";
  enum class Path { kDispatch, kSink };
  struct Case {
    const char* name;
    Request request;
    Path path;
    int status;
    bool terms;
    // An empty `format` or `expires` means that the header has to be absent.
    const char* format;
    const char* expires;
  };
  const Case cases[] = {
      {"HEAD of sealed text", Get(sealedText, "HEAD"), Path::kDispatch, 200, true, "1", kExpires},
      {"HEAD of a chunked drop", Get(chunked, "HEAD"), Path::kDispatch, 200, true, "2", kExpires},
      // Nothing to tell the format by.
      {"HEAD of an empty drop", Get(empty, "HEAD"), Path::kDispatch, 200, true, "", kExpires},
      {"HEAD of a missing drop", Get("/download/" + NewDropId(), "HEAD"), Path::kDispatch, 404,
       true, "", ""},
      // What the send page looks at: no drop, and no store asked.
      {"HEAD of no drop at all", Get("/download/", "HEAD"), Path::kDispatch, 404, true, "", ""},
      // After the looks, which left it in place.
      {"GET is not a look", Get(chunked), Path::kDispatch, 200, false, "", ""},
      {"upload too large", tooLarge, Path::kDispatch, 413, true, "", ""},
      {"upload too large, streamed", tooLarge, Path::kSink, 413, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Response> answer;
    switch (c.path) {
      case Path::kDispatch:
        answer = Dispatch(c.request, *store_, log_, nullptr, terms);
        break;
      case Path::kSink:
        // No piece is given to the sink first: End reports the outcome, and the wrapper around the
        // upload sink adds the terms to its 413. The sink is not null, as the request is a POST to
        // "/upload".
        answer =
            UploadSinkFor(c.request, *store_, log_, nullptr, terms)->End(c.request.bodyOutcome);
        break;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(HeaderOf(*answer, "Korvel-Max-Size"), c.terms ? "1234" : "");
    // 90 minutes are 5400 seconds. GET of a drop carries neither of the terms, even though
    // Dispatch was given both.
    EXPECT_EQ(HeaderOf(*answer, "Korvel-Retention"), c.terms ? "5400" : "");
    EXPECT_EQ(HeaderOf(*answer, "Korvel-Format"), c.format);
    EXPECT_EQ(HeaderOf(*answer, "Korvel-Expires"), c.expires);
  }
}

TEST_F(DispatchTest, TheExpiryIsTheStoredSecondPlusTheRetentionAsAnHttpDate) {
  using std::chrono::sys_days;
  using std::chrono::year;
  struct Case {
    std::chrono::system_clock::time_point storedAt;
    std::chrono::nanoseconds retention;
    const char* retentionHeader;
    const char* expires;
  };
  // In the first case the 700ms are dropped before the day is added. In the second, 1500ms counts
  // as 1 second, which takes 23:59:59 on 28 February into the leap day of 2028. In the last, the
  // retention header stops at 0 while the date still goes back the full hour.
  const Case cases[] = {
      {sys_days(year(2026) / 3 / 1) + 12h + 700ms, 24h, "86400", "Mon, 02 Mar 2026 12:00:00 GMT"},
      {sys_days(year(2028) / 2 / 28) + 23h + 59min + 59s, 1500ms, "1",
       "Tue, 29 Feb 2028 00:00:00 GMT"},
      {sys_days(year(1999) / 12 / 31) + 23h, 1h, "3600", "Sat, 01 Jan 2000 00:00:00 GMT"},
      // Used as it is by the sweep (every drop goes at the next pass); named as no time left.
      {sys_days(year(2026) / 3 / 1) + 12h, -1h, "0", "Sun, 01 Mar 2026 11:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires);
    const std::string id = NewDropId();
    auto writer = store_->Create(id, {}).value();
    ASSERT_TRUE(writer->Publish());
    // Replaces the time of publishing with the case's own, so the result does not depend on the
    // clock.
    testing::SetModified(dir_.path() / id, c.storedAt);
    const Response answer = Dispatch(Get("/download/" + id, "HEAD"), *store_, log_, nullptr,
                                     {.maxFileSize = {}, .retention = c.retention});
    EXPECT_EQ(HeaderOf(answer, "Korvel-Retention"), c.retentionHeader);
    EXPECT_EQ(HeaderOf(answer, "Korvel-Expires"), c.expires);
    // An unset limit leaves the header out, whereas a negative one is named as 0.
    EXPECT_EQ(HeaderOf(answer, "Korvel-Max-Size"), "");
  }
}

TEST_F(DispatchTest, ANegativeLimitIsNamedAsTheZeroItActsAs) {
  Request tooLarge = Get("/upload", "POST");
  tooLarge.bodyOutcome = BodyOutcome::kTooLarge;
  // The larger of 0 and -5 is what gets named.
  EXPECT_EQ(
      HeaderOf(Dispatch(tooLarge, *store_, log_, nullptr, {.maxFileSize = -5}), "Korvel-Max-Size"),
      "0");
}

}  // namespace
}  // namespace korvel::server
