/*
 * Runs tables of URLs through the parser, the origin comparison, the loopback check and the proxy
 * choice. The comparison and the proxy choice get the parser's own results rather than structs
 * built by hand, so lower-casing and port splitting are tested along with them. The environment is
 * a map in each row, which keeps variables set on the test machine out of the results.
 */
#include "client/request_url.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvel::client {
namespace {

TEST(RequestURLTest, PreparesWhatTheLibraryIsGiven) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    std::string wire;
  };
  const Case cases[] = {
      {"http://localhost:8080/upload", "http", "localhost", "http://localhost:8080/upload"},
      {"HTTPS://Drop.Example/download/x", "https", "drop.example",
       "https://Drop.Example/download/x"},
      {"http://h//upload", "http", "h", "http://h//upload"},
      {"http://h/download/a b", "http", "h", "http://h/download/a%20b"},
      {"http://h/download/\xc3\xbc\"<>", "http", "h", "http://h/download/%C3%BC%22%3C%3E"},
      {"http://h/download/a%2Fb", "http", "h", "http://h/download/a%2Fb"},  // escapes kept
      {"http://h/download/x?y z#frag", "http", "h", "http://h/download/x?y%20z"},
      {"http://h/download/x?q=%zz", "http", "h", "http://h/download/x?q=%zz"},  // query unchecked
      {"http://user:pw@[::1]:80/p", "http", "::1", "http://user:pw@[::1]:80/p"},
      {"http://h", "http", "h", "http://h"},
      {"localhost:8080/upload", "localhost", "", "localhost:8080/upload"},
      {"127.0.0.1:8080/upload", "", "", "127.0.0.1:8080/upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = ParseRequestURL(c.url);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->wire, c.wire);
  }
}

TEST(RequestURLTest, RefusesBadEscapesAndControlCharacters) {
  // The cause quotes at most three characters from the "%" on, and fewer at the end of the text.
  // The "#%g1" row shows that a fragment is checked even though it is never sent, the "h%zz" row
  // that the host is checked too, and the last row that control characters are refused inside a
  // query.
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/download/%zz", "invalid URL escape \"%zz\""},
      {"http://h/download/ab%4", "invalid URL escape \"%4\""},
      {"http://h/download/ab%", "invalid URL escape \"%\""},
      {"http://h/download/ok#%g1", "invalid URL escape \"%g1\""},
      {"http://h%zz/upload", "invalid URL escape \"%zz\""},
      {"http://h/download/a\tb", "invalid control character in URL"},
      {"http://h/download/a\x7f", "invalid control character in URL"},
      {"http://h/download/x?a\nb", "invalid control character in URL"},
  };
  for (const auto& [url, cause] : cases) {
    SCOPED_TRACE(url);
    const auto parsed = ParseRequestURL(url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), cause);
  }
}

TEST(RequestURLTest, SameOriginIsTheSameSchemeHostAndPort) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"http://h:8080/download/x", "http://h:8080/end", true},
      {"http://h/download/x", "HTTP://H:80/end", true},
      {"https://h/download/x", "https://h:0443/end", true},
      {"http://user@h/x", "http://h/y", true},
      {"http://[::1]:8080/x", "http://[::1]:8080/y", true},
      {"http://h:8080/x", "http://h:8081/x", false},
      {"http://h/x", "https://h/x", false},
      {"http://h:443/x", "https://h/x", false},
      {"http://h/x", "http://h.example/x", false},
      {"http://localhost:8080/x", "http://127.0.0.1:8080/x", false},  // one machine, two names
      {"http://[::1]:8080/x", "http://[::1]:8081/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " and " + c.b);
    const auto a = ParseRequestURL(c.a);
    const auto b = ParseRequestURL(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(SameOrigin(*a, *b), c.same);
    // The comparison must not depend on which URL comes first.
    EXPECT_EQ(SameOrigin(*b, *a), c.same);
  }
}

TEST(RequestURLTest, KnowsTheLocalMachine) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1",
                           "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host :
       {"example.com", "10.0.0.1", "128.0.0.1", "::2", "localhost.example", "127.1", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(ChooseProxyTest, FollowsTheEnvironmentButNeverForTheLocalMachine) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
    std::string noProxy;
  };
  // All three values differ, so a row shows which variable was read.
  const std::map<std::string, std::string> all = {{"HTTP_PROXY", "http://p1:3128"},
                                                  {"HTTPS_PROXY", "http://p2:3128"},
                                                  {"NO_PROXY", "internal.example"}};
  // `noProxy` is expected only next to a proxy: the loopback rows leave it empty although NO_PROXY
  // is set. The two rows with both spellings show that the upper-case name wins when it has a
  // value and gives way when it is empty.
  const Case cases[] = {
      {{}, "http://drop.example/upload", "", ""},
      {all, "http://drop.example/upload", "http://p1:3128", "internal.example"},
      {all, "https://drop.example/upload", "http://p2:3128", "internal.example"},
      {all, "http://localhost:8080/upload", "", ""},
      {all, "http://127.0.0.1:8080/upload", "", ""},
      {all, "http://[::1]:8080/upload", "", ""},
      {{{"http_proxy", "lower:1"}, {"no_proxy", "x"}}, "http://d.example/", "lower:1", "x"},
      {{{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:1"}}, "http://d.example/", "upper:1", ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "lower:1"}}, "http://d.example/", "lower:1", ""},
      {{{"HTTP_PROXY", "p:1"}}, "https://d.example/", "", ""},  // no fallback across schemes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " with " + std::to_string(c.env.size()) + " variables");
    // Answers "" for a name not in the map, as EnvLookup asks of an unset variable.
    const auto env = [&c](const char* name) {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    const auto parsed = ParseRequestURL(c.url);
    ASSERT_TRUE(parsed);
    const ProxyChoice choice = ChooseProxy(*parsed, env);
    EXPECT_EQ(choice.proxy, c.proxy);
    EXPECT_EQ(choice.noProxy, c.noProxy);
  }
}

}  // namespace
}  // namespace korvel::client
