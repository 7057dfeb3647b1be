/*
 * Checks the JSON record in both directions: the writer against exact expected text, the reader
 * against tables of accepted and refused texts, and both together in a round trip. The writer's
 * tests pin down how a name is escaped and how long data is joined, and hold the computed size to
 * the length really written. The tables run under a trace or message that names the row, so a
 * failure can be found without a debugger. The last test covers the helper that cuts a path down
 * to its last element.
 */
#include "client/payload.hpp"

#include <gtest/gtest.h>

#include "crypto/base64.hpp"

namespace korvel::client {
namespace {

// Goes by the view's length, so NUL bytes and bytes above 0x7f are copied like others.
base::Bytes BytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(PayloadWriterTest, EscapesTheNameExactly) {
  struct Case {
    std::string name;
    std::string json;
  };
  const Case cases[] = {
      {"report.pdf", R"("report.pdf")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {"\x01\x1f\x1b", R"("\u0001\u001f\u001b")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"("ls\u2028ps\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},      // one escape per byte of a broken sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogates are not UTF-8
      {"f\xc3\xafle \xe6\x97\xa5\x7f/x", "\"f\xc3\xafle \xe6\x97\xa5\x7f/x\""},  // kept as is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(MarshalPayload({c.name, {}}), R"({"filename":)" + c.json + R"(,"data":""})");
  }
}

TEST(PayloadWriterTest, WritesDataAsStandardBase64) {
  // Four bytes make one full group and one byte over, hence the "==". They also yield a "/", which
  // the URL alphabet would write as "_".
  EXPECT_EQ(MarshalPayload({"x", {0x00, 0x01, 0xfb, 0xff}}),
            R"({"filename":"x","data":"AAH7/w=="})");
  EXPECT_EQ(MarshalPayload({"x", BytesOf("hi!")}), R"({"filename":"x","data":"aGkh"})");
  // Long data is written piece by piece; the pieces must join into one unbroken text.
  for (const std::size_t n : {24575u, 24576u, 24577u, 49153u}) {
    // 24576 is a multiple of three and encodes to 32768 characters without padding. Its neighbours
    // leave two bytes and one byte over, and 49153 is twice that length plus one. A piece cut off
    // a multiple of three would leave padding inside the text.
    base::Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The shifted term breaks the 256-byte period of i * 13: bytes 24576 apart differ by 192, so
      // a repeated or swapped stretch shows.
      data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 7));
    }
    const std::string want = R"({"filename":"x","data":")" +
                             crypto::Base64Encode(data, crypto::Base64Alphabet::kStandard) +
                             R"("})";
    const SecurePayload payload{"x", data};
    EXPECT_EQ(MarshalPayload(payload), want) << n << " bytes";
    EXPECT_EQ(MarshalledPayloadSize(payload), want.size()) << n << " bytes";
  }
}

TEST(PayloadRoundTripTest, EveryByteAndAnAwkwardNameSurvive) {
  SecurePayload payload{"we\xc3\xafrd <\"name\">\t\\.bin", {}};
  for (int i = 0; i < 1000; ++i) {
    // 7 is odd, so i * 7 runs through all 256 byte values in 256 steps, and 1000 steps hold each
    // value at least three times.
    payload.Data.push_back(static_cast<std::uint8_t>(i * 7));
  }
  const auto back = ParsePayload(MarshalPayload(payload));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Filename, payload.Filename);
  EXPECT_EQ(back->Data, payload.Data);
}

TEST(PayloadReaderTest, AcceptsTheRecordsShapes) {
  struct Case {
    std::string json;
    std::string filename;
    std::string data;
  };
  // Keys match in any letter case, unknown members are skipped with whatever they nest, and null
  // leaves a field empty. Data may be Base64, with line breaks inside, or an array of byte values.
  // The \xc3\xa9 pieces stand outside the raw literals because a raw literal would keep the
  // backslash.
  const Case cases[] = {
      {R"({"filename":"a.txt","data":"aGk="})", "a.txt", "hi"},
      {R"({"FILENAME":"a","Data":"aGk="})", "a", "hi"},
      {R"({"filename":"a","FileName":"b","fileName":"c"})", "c", ""},  // later match wins
      {R"({"fileName":"b","filename":"a"})", "a", ""},
      {R"({"data":[104,105,0,255]})", "", std::string("hi\0\xff", 4)},
      {R"({"data":[]})", "", ""},
      {R"({"filename":null,"data":null})", "", ""},
      {"null", "", ""},
      {" {} ", "", ""},
      {R"({"other":{"filename":5,"data":[[true]]},"x":[1,"y"],"filename":"n"})", "n", ""},
      {R"({"filename":"a\u0000b\/c\u003c"})", std::string("a\0b/c<", 6), ""},
      {R"({"data":"aG\r\nk="})", "", "hi"},
      // Plain strings are handed to the reader apart from the parser's own: mixed with escaped
      // and non-ASCII ones, in keys and values, at every depth, they must keep their order.
      {R"({"n\u0061me":"x\"y","filename":"a\"b","data":"aGk="})", "a\"b", "hi"},
      {R"({"x":[")"
       "\xc3\xa9"
       R"(","q\"",{"k\\":"v"}],"filename":"n","data":"aGk="})",
       "n", "hi"},
      {R"({"d\u0061ta":"aGk=","filename":"caf)"
       "\xc3\xa9"
       R"(.txt"})",
       "caf\xc3\xa9.txt", "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto payload = ParsePayload(c.json);
    // Leaves the whole test, not just this row, because the lines below read through `payload`.
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->Filename, c.filename);
    EXPECT_EQ(payload->Data, BytesOf(c.data));
  }
}

TEST(PayloadReaderTest, RefusesOtherShapesAndWrongTypes) {
  // Several rows sit next to an accepted one: 256 and -1 lie just outside the byte range whose
  // ends 0 and 255 are accepted, null is refused as an array element though fine as the whole
  // value, and "aGk" lacks only the padding of "aGk=".
  const std::string cases[] = {
      "",
      "plain legacy text",
      "[1,2]",
      R"("text")",
      "42",
      "true",
      "\xEF\xBB\xBF{}",  // byte-order mark
      R"({"filename":"a"} x)",
      R"({"filename":"a")",
      R"({"filename":5})",
      R"({"filename":["a"]})",
      R"({"filename":{}})",
      R"({"filename":true})",
      R"({"data":5})",
      R"({"data":"not base64!"})",
      R"({"data":"aGk"})",  // padding missing
      R"({"data":{}})",
      R"({"data":[256]})",
      R"({"data":[-1]})",
      R"({"data":[1.5]})",
      R"({"data":[[1]]})",
      R"({"data":["a"]})",
      R"({"data":[null]})",
      R"({"filename":"a","data":5,"filename":"b"})",  // a later good value does not mend it
      R"({"filename" "a"})",
      R"({"filename":"a\"})",
      R"({"data":"aGk=" "x"})",
      "{\"filename\":\"tab\there\"}",
      "{\"filename\":\"\xff\"}",  // not UTF-8
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(ParsePayload(json));
  }
}

TEST(BaseNameTest, TakesTheLastElement) {
  // Slashes at the end are dropped before the last element is taken, so "dir//" gives "dir"; a
  // path of slashes alone gives a single "/".
  const std::pair<std::string, std::string> cases[] = {
      {"file.txt", "file.txt"},
      {"dir/sub/file.txt", "file.txt"},
      {"/abs/file", "file"},
      {"dir/", "dir"},
      {"dir//", "dir"},
      {"/", "/"},
      {"//", "/"},
      {"a\\b", "a\\b"},  // a backslash is an ordinary character here
  };
  for (const auto& [path, base] : cases) {
    EXPECT_EQ(BaseName(path), base) << path;
  }
}

}  // namespace
}  // namespace korvel::client
