#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace korvel::base {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, AcceptsOnlyShortestFormsOfScalarValues) {
  const struct {
    std::string_view bytes;
    std::size_t at;
    std::size_t length;  // Utf8SequenceLength(bytes, at)
    bool cut;            // IsCutUtf8Sequence(bytes, at)
  } cases[] = {
      {"A"sv, 0, 1, false},
      {"a\xc3\xa9"sv, 1, 2, false},
      {"\xc2\x80"sv, 0, 2, false},
      {"\xdf\xbf"sv, 0, 2, false},
      {"\xe0\xa0\x80"sv, 0, 3, false},
      {"\xed\x9f\xbf"sv, 0, 3, false},  // U+D7FF, just below the surrogates
      {"\xee\x80\x80"sv, 0, 3, false},  // U+E000, just above them
      {"\xef\xbf\xbf"sv, 0, 3, false},
      {"\xf0\x90\x80\x80"sv, 0, 4, false},
      {"\xf4\x8f\xbf\xbf"sv, 0, 4, false},  // U+10FFFF
      // Overlong forms.
      {"\xc0\x80"sv, 0, 0, false},
      {"\xc1\xbf"sv, 0, 0, false},
      {"\xe0\x80\x80"sv, 0, 0, false},
      {"\xe0\x9f\xbf"sv, 0, 0, false},
      {"\xf0\x8f\xbf\xbf"sv, 0, 0, false},
      // Surrogates, and beyond U+10FFFF.
      {"\xed\xa0\x80"sv, 0, 0, false},
      {"\xed\xbf\xbf"sv, 0, 0, false},
      {"\xf4\x90\x80\x80"sv, 0, 0, false},
      {"\xf5\x80\x80\x80"sv, 0, 0, false},
      {"\xff"sv, 0, 0, false},
      // Stray and missing continuation bytes.
      {"\x80"sv, 0, 0, false},
      {"\xe2\x41\x41"sv, 0, 0, false},
      {"\xe2\x82\x41"sv, 0, 0, false},
      {"\xf0\x9f\x98\x41"sv, 0, 0, false},
      // Cut by the end of the text: a cut only while the bytes so far are valid.
      {"\xe2"sv, 0, 0, true},
      {"\xe2\x82"sv, 0, 0, true},
      {"ab\xf0\x9f\x98"sv, 2, 0, true},
      {"\xe2\x41"sv, 0, 0, false},
      {"\xe0\x80"sv, 0, 0, false},
      {"\xed\xa0"sv, 0, 0, false},
      {"\xf4\x90"sv, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(Utf8SequenceLength(c.bytes, c.at), c.length);
    EXPECT_EQ(IsCutUtf8Sequence(c.bytes, c.at), c.cut);
  }
}

}  // namespace
}  // namespace korvel::base
