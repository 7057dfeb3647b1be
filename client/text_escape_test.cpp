/*
 * Runs one table of inputs through the three escaping functions and compares each result with its
 * own column. The rows cover C0, C1 and bidirectional controls, malformed UTF-8, and characters
 * that must pass untouched.
 */
#include "client/text_escape.hpp"

#include <gtest/gtest.h>

namespace korvel::client {
namespace {

TEST(TextEscapeTest, ControlsAndBrokenBytesBecomeEscapesPrintableTextStays) {
  struct Case {
    std::string in;
    std::string escaped;
    std::string quoted;
    // Defaults to `escaped`, so a row names a fourth value only where running text differs.
    std::string inText = escaped;  // EscapeControlsInText: newlines and tabs stay
  };
  // The explicit length 5 keeps the embedded NUL, and the literal split after \x9b stops the 2
  // from being read as another hex digit. The row that starts with U+061B holds neighbours just
  // outside the hidden ranges, such as U+202F and U+2065, and so pins their bounds.
  const Case cases[] = {
      {"plain name.txt", "plain name.txt", "\"plain name.txt\""},
      {"f\xc3\xafle \xe6\x97\xa5.txt", "f\xc3\xafle \xe6\x97\xa5.txt",
       "\"f\xc3\xafle \xe6\x97\xa5.txt\""},
      {"a\x1b[31mb", "a\\x1b[31mb", "\"a\\x1b[31mb\""},
      {"tab\there\nnl\r", "tab\\there\\nnl\\r", "\"tab\\there\\nnl\\r\"", "tab\there\nnl\\r"},
      {std::string("nul\0x", 5), "nul\\x00x", "\"nul\\x00x\""},
      {"del\x7f", "del\\x7f", "\"del\\x7f\""},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J", "\"csi\\u009b2J\""},                        // C1 control
      {"bad\xff\xc3", "bad\\xff\\xc3", "\"bad\\xff\\xc3\""},       // invalid and truncated
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf", "\"\\xc0\\xaf\""},                // an overlong "/"
      {"q\"b\\s", "q\"b\\s", "\"q\\\"b\\\\s\""},
      // Bidirectional controls reorder what follows them; their neighbours are plain text.
      {"invoice\xe2\x80\xaegpj.exe", "invoice\\u202egpj.exe", "\"invoice\\u202egpj.exe\""},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
       "\\u061c\\u200e\\u200f\\u202a\\u2066\\u2069",
       "\"\\u061c\\u200e\\u200f\\u202a\\u2066\\u2069\""},
      {"\xd8\x9b\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xd8\x9b\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\"\xd8\x9b\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\""},
      {"\xc2\xa0\xf0\x9f\x98\x80", "\xc2\xa0\xf0\x9f\x98\x80", "\"\xc2\xa0\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    // Names a failing row by its escaped form, which puts no raw control bytes into the test log.
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeControls(c.in), c.escaped);
    EXPECT_EQ(Quote(c.in), c.quoted);
    EXPECT_EQ(EscapeControlsInText(c.in), c.inText);
  }
}

}  // namespace
}  // namespace korvel::client
