#include "client/link.hpp"

#include <gtest/gtest.h>

namespace korvel::client {
namespace {

constexpr char kKey[] = "q83vEjRWeJq8vN7wESIzRFVmd4iZqrvM3e7_ABEiM0Q=";
constexpr char kId[] = "0b5c3a51-8f0e-4c1e-9d43-1f2e3d4c5b6a";

TEST(LinkTest, ReadsHostIdAndKey) {
  struct Case {
    std::string text;
    std::string host;
    std::string key;
  };
  const std::string tail = std::string("/d/") + kId;
  const Case cases[] = {
      {"http://localhost:8080" + tail + "#" + kKey, "http://localhost:8080", kKey},
      {"https://drop.example" + tail + "#" + kKey, "https://drop.example", kKey},
      {"HTTPS://Drop.Example:8443" + tail + "#" + kKey, "HTTPS://Drop.Example:8443", kKey},
      {"https://example.org/tools/korvel" + tail + "#" + kKey, "https://example.org/tools/korvel",
       kKey},
      {"https://example.org/d" + tail + "#" + kKey, "https://example.org/d", kKey},
      {"http://[::1]:8080" + tail + "#" + kKey, "http://[::1]:8080", kKey},
      {"  http://h" + tail + "#" + kKey + "\r\n", "http://h", kKey},  // a pasted line
      // No fragment, or an empty one: the key comes from elsewhere.
      {"http://h" + tail, "http://h", ""},
      {"http://h" + tail + "#", "http://h", ""},
      // A malformed fragment is handed on as the key; Get refuses it before it fetches.
      {"http://h" + tail + "#not a key#", "http://h", "not a key#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto link = ParseLink(c.text);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->host, c.host);
    EXPECT_EQ(link->id, kId);
    EXPECT_EQ(link->key, c.key);
  }
}

// Mail, chat and prose wrap a link in brackets or quotes, follow it with punctuation, or encode
// the key's "=": none of that is part of a link we make.
TEST(LinkTest, ReadsLinksAsPeoplePasteThem) {
  const std::string link = std::string("http://h:8080/d/") + kId + "#" + kKey;
  const std::string keyWithoutPad(kKey, sizeof kKey - 2);
  const std::string escapedPad = std::string("http://h:8080/d/") + kId + "#" + keyWithoutPad;
  const std::string cases[] = {
      "<" + link + ">",   "\"" + link + "\"", "'" + link + "'",
      link + ".",         link + ",",         link + ";",
      link + ")",         "<" + link + ">).", " \"<" + link + ">\" \n",
      escapedPad + "%3D", escapedPad + "%3d", "<" + escapedPad + "%3D>.",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto parsed = ParseLink(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->host, "http://h:8080");
    EXPECT_EQ(parsed->id, kId);
    EXPECT_EQ(parsed->key, kKey);
  }
  // A "%" that escapes nothing is left for the key check to refuse.
  const auto broken = ParseLink(escapedPad + "%3");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->key, keyWithoutPad + "%3");
}

TEST(LinkTest, RefusesWhatIsNoLinkToADrop) {
  for (const std::string text : {
           "",
           kKey,
           "ftp://h/d/x#k",
           "localhost:8080/d/x#k",
           "http:///d/x#k",
           "http://d/x#k",
           "http://h/download/x#k",
           "http://h/d/#k",
           "http://h/d/x/#k",
           "http://h/d/x?y=1#k",
           "http://h#k",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseLink(text));
  }
}

TEST(LinkTest, FormatsWhatItReadsWithoutTheHostsTrailingSlash) {
  for (const std::string host :
       {"http://localhost:8080", "http://localhost:8080/", "https://example.org/tools/korvel//"}) {
    SCOPED_TRACE(host);
    const std::string text = FormatLink(host, kId, kKey);
    EXPECT_EQ(text.find("//d/"), std::string::npos);
    const auto link = ParseLink(text);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->host, host.substr(0, host.find_last_not_of('/') + 1));
    EXPECT_EQ(link->id, kId);
    EXPECT_EQ(link->key, kKey);
  }
  EXPECT_EQ(FormatLink("http://h:1/", "ID", "KEY"), "http://h:1/d/ID#KEY");
}

}  // namespace
}  // namespace korvel::client
