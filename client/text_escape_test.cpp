#include "client/text_escape.hpp"

#include <gtest/gtest.h>

namespace korvel::client {
namespace {

TEST(TextEscapeTest, ControlsAndBrokenBytesBecomeEscapesPrintableTextStays) {
  struct Case {
    std::string in;
    std::string escaped;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain name.txt", "plain name.txt", "\"plain name.txt\""},
      {"f\xc3\xafle \xe6\x97\xa5.txt", "f\xc3\xafle \xe6\x97\xa5.txt",
       "\"f\xc3\xafle \xe6\x97\xa5.txt\""},
      {"a\x1b[31mb", "a\\x1b[31mb", "\"a\\x1b[31mb\""},
      {"tab\there\nnl\r", "tab\\there\\nnl\\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "nul\\x00x", "\"nul\\x00x\""},
      {"del\x7f", "del\\x7f", "\"del\\x7f\""},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J", "\"csi\\u009b2J\""},                        // C1 control
      {"bad\xff\xc3", "bad\\xff\\xc3", "\"bad\\xff\\xc3\""},       // invalid and truncated
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf", "\"\\xc0\\xaf\""},                // an overlong "/"
      {"q\"b\\s", "q\"b\\s", "\"q\\\"b\\\\s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeControls(c.in), c.escaped);
    EXPECT_EQ(Quote(c.in), c.quoted);
  }
}

}  // namespace
}  // namespace korvel::client
