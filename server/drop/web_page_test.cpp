/*
 * Checks the page's answers by calling PageResponse directly, with no server or socket. One test
 * pairs methods and targets with the status and type they should give, another fetches each
 * embedded file and checks its body and headers, and the last searches the HTML of the two pages
 * with regular expressions. The latter two read the WebAssets table, so they cover the files
 * actually built in.
 */
#include "server/drop/web_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>

#include "server/drop/web_assets.hpp"
#include "tests/support/header_lookup.hpp"

namespace korvel::server {
namespace {

using testing::HeaderOf;

constexpr char kId[] = "0b5c3a51-8f0e-4c1e-9d43-1f2e3d4c5b6a";

// Sets only the two fields that PageResponse reads.
Response Answer(const std::string& target, const std::string& method = "GET") {
  Request request;
  request.method = method;
  request.target = target;
  return PageResponse(request);
}

TEST(WebPageTest, AnswersItsPathsAndNothingElse) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string type;  // for 200
  };
  // Among the 404 rows, the ID with an "x" has 37 characters, and "/assets/index.html" is looked
  // up as "assets/index.html", not as the page's own name "index.html".
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/?from=chat", 200, "text/html; charset=utf-8"},
      {"HEAD", "/", 200, "text/html; charset=utf-8"},
      {"GET", std::string("/d/") + kId, 200, "text/html; charset=utf-8"},
      {"GET", "/assets/formats.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/assets/korvel.css", 200, "text/css; charset=utf-8"},
      {"POST", "/", 405, ""},
      {"DELETE", std::string("/d/") + kId, 405, ""},
      {"GET", "/d/not-a-drop-id", 404, ""},
      {"GET", std::string("/d/") + kId + "x", 404, ""},
      {"GET", "/assets/", 404, ""},
      {"GET", "/assets/missing.js", 404, ""},
      {"GET", "/assets/index.html", 404, ""},
      {"GET", "/assets/x/formats.js", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response response = Answer(c.target, c.method);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(HeaderOf(response, "Content-Type"), c.type);
    }
  }
  EXPECT_EQ(HeaderOf(Answer("/", "PUT"), "Allow"), "GET, HEAD");
}

TEST(WebPageTest, EveryFileKeepsThePageToItsOwnOrigin) {
  for (const WebAsset& asset : WebAssets()) {
    SCOPED_TRACE(asset.name);
    // AssetFor in reverse: the two pages have names that differ from their paths, and the receive
    // page needs a well-formed ID to be found.
    const std::string target = asset.name == "index.html"     ? "/"
                               : asset.name == "receive.html" ? std::string("/d/") + kId
                                                              : "/" + std::string(asset.name);
    const Response response = Answer(target);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body, asset.body);
    const std::string policy = HeaderOf(response, "Content-Security-Policy");
    EXPECT_TRUE(policy.starts_with("default-src 'none'; ")) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    // Rules out 'unsafe-inline' and 'unsafe-eval'.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(policy.find("http"), std::string::npos);  // nothing from elsewhere
    EXPECT_EQ(HeaderOf(response, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(HeaderOf(response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(HeaderOf(response, "Cache-Control"), "no-store");
  }
}

TEST(WebPageTest, PagesLoadOnlyTheirOwnFilesEachWithItsIntegrity) {
  const std::regex tag(R"(<(script|link|style|img|iframe)\b[^>]*>)");
  // The backslash keeps the parenthesis and quote from ending the raw string early; the expression
  // still matches a plain quote. A SHA-384 hash is 48 bytes, so exactly 64 base64 characters
  // without padding. File names may hold only lower-case letters and dots, and integrity must
  // directly follow the address.
  const std::regex source(
      R"((src|href)="\.{0,2}/?(assets/[a-z.]+)\" integrity="sha384-[A-Za-z0-9+/]{64}")");
  // The send page also draws its QR code and writes tar bundles with scripts of their own.
  const std::pair<std::string, int> pages[] = {{"index.html", 5}, {"receive.html", 3}};
  for (const auto& [name, scriptsWanted] : pages) {
    SCOPED_TRACE(name);
    // The result is dereferenced unchecked, so both names must be in the table. The copy gives the
    // regex iterators a string that outlives them.
    const std::string page(
        std::ranges::find_if(WebAssets(), [&](const WebAsset& a) { return a.name == name; })->body);
    int scripts = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), tag);
         it != std::sregex_iterator(); ++it) {
      const std::string element = it->str();
      SCOPED_TRACE(element);
      EXPECT_TRUE(std::regex_search(element, source));  // a file of ours, with its hash
      scripts += (*it)[1] == "script";
    }
    // Without this count, a page with no matching tags would pass the loop unchecked.
    EXPECT_EQ(scripts, scriptsWanted);
    EXPECT_EQ(page.find("@SRI:"), std::string::npos);
    EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+=)"))) << "no inline handlers";
    EXPECT_EQ(page.find("style="), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel::server
