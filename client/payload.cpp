#include "client/payload.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "base/hex.hpp"
#include "base/huge_pages.hpp"
#include "base/utf8.hpp"
#include "client/text_escape.hpp"
#include "crypto/base64.hpp"

namespace korvel::client {

namespace {

// "\u" and four hex digits: the longest form a byte of a name takes in the JSON text.
constexpr std::size_t kLongestEscape = 6;

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  base::AppendHexByte(out, static_cast<std::uint8_t>(code >> 8), base::HexCase::kLower);
  base::AppendHexByte(out, static_cast<std::uint8_t>(code), base::HexCase::kLower);
}

}  // namespace

// A JSON string that is also safe to embed in HTML and in JavaScript source.
std::string JsonQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = base::Utf8SequenceLength(s, i);
      if (len == 0) {
        AppendUnicodeEscape(out, 0xfffd);
        ++i;
      } else if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
        AppendUnicodeEscape(out, 0x2000u + static_cast<unsigned char>(s[i + 2]) - 0x80u);
        i += 3;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        AppendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          AppendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {

// The JSON text with the contents of every verbatim string cut out, and those contents in token
// order. The parser copies each character of a string it reads, one at a time, twice (the value
// and the text kept for its error messages); for a multi-megabyte "data" text that was most of the
// time and memory a download took. A verbatim string (printable ASCII, no backslash: base64 always
// is one) reads as its raw bytes, so the parser is given an empty string in its place and the
// reader takes the contents from here. Whatever else the text holds, the parser reads as usual.
struct CutText {
  std::string json;
  // One entry per string token, keys included: the cut contents, or nothing where the parser
  // reads the string itself.
  std::vector<std::optional<std::string_view>> strings;
};

bool IsVerbatim(std::string_view s) {
  unsigned other = 0;  // accumulated without branches, so the loop runs wide
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    other |= static_cast<unsigned>(u < 0x20) | static_cast<unsigned>(u >= 0x80) |
             static_cast<unsigned>(c == '\\');
  }
  return other == 0;
}

// Outside strings, JSON has no other use for a quotation mark: each one starts a string token.
CutText CutVerbatimStrings(std::string_view json) {
  CutText cut;
  std::size_t copied = 0;  // json[0, copied) is in cut.json
  for (std::size_t open = json.find('"'); open != std::string_view::npos;) {
    const std::size_t close = json.find('"', open + 1);
    if (close == std::string_view::npos) {
      break;  // unterminated: the parser reports it
    }
    const std::string_view contents = json.substr(open + 1, close - open - 1);
    std::size_t end = close;
    if (IsVerbatim(contents)) {
      cut.json.append(json.substr(copied, open + 1 - copied));
      copied = close;
      cut.strings.emplace_back(contents);
    } else {
      // Escapes (the quote found may be one) or other characters: find the real end.
      end = open + 1;
      while (end < json.size() && json[end] != '"') {
        end += json[end] == '\\' ? 2 : 1;
      }
      if (end >= json.size()) {
        break;
      }
      cut.strings.emplace_back(std::nullopt);
    }
    open = json.find('"', end + 1);
  }
  cut.json.append(json.substr(copied));
  return cut;
}

// Reads the record straight from the parser's events, so that keys are matched in document order
// and the long "data" text is never copied into a document tree.
class PayloadReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PayloadReader(std::span<const std::optional<std::string_view>> cutStrings)
      : cutStrings_(cutStrings) {}

  SecurePayload& payload() { return payload_; }
  const std::string& error() const { return error_; }

  bool null() override {
    if (depth_ == 0) {
      return true;  // a top-level null is an empty record
    }
    if (inDataArray()) {
      return Fail("data: null is not a byte");
    }
    return true;  // null leaves the field as it is; nested values of other keys are ignored
  }
  bool boolean(bool) override { return Scalar("a boolean"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("a number"); }
  bool number_integer(number_integer_t value) override {
    if (inDataArray()) {
      return Byte(value >= 0 && value <= 255, static_cast<std::uint8_t>(value & 0xff));
    }
    return Scalar("a number");
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (inDataArray()) {
      return Byte(value <= 255, static_cast<std::uint8_t>(value & 0xff));
    }
    return Scalar("a number");
  }
  bool string(string_t& value) override {
    const std::string_view text = Contents(value);
    if (depth_ == 1 && field_ == Field::kFilename) {
      payload_.Filename.assign(text);
      return true;
    }
    if (depth_ == 1 && field_ == Field::kData) {
      auto bytes = crypto::Base64Decode(text, crypto::Base64Alphabet::kStandard);
      if (!bytes) {
        return Fail("data: " + bytes.error());
      }
      payload_.Data = std::move(*bytes);
      return true;
    }
    return Scalar("a string");
  }
  bool binary(binary_t&) override { return Fail("binary value"); }

  bool start_object(std::size_t) override {
    if (depth_ >= 1 && !Nested("an object")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& parsedName) override {
    const std::string_view name = Contents(parsedName);
    if (depth_ == 1) {
      field_ = EqualsIgnoringCase(name, "filename") ? Field::kFilename
               : EqualsIgnoringCase(name, "data")   ? Field::kData
                                                    : Field::kNone;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      return Fail("the record is an array, not an object");
    }
    if (depth_ == 1 && field_ == Field::kData) {
      arrayBytes_.clear();
      dataArrayOpen_ = true;
    } else if (!Nested("an array")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1 && dataArrayOpen_) {
      payload_.Data = std::move(arrayBytes_);
      arrayBytes_ = {};
      dataArrayOpen_ = false;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    return Fail(e.what());
  }

 private:
  enum class Field { kNone, kFilename, kData };

  // The real contents of the next string token: the parser saw an empty string where they were
  // cut out.
  std::string_view Contents(const string_t& parsed) {
    const std::size_t index = nextString_++;
    if (index < cutStrings_.size() && cutStrings_[index]) {
      return *cutStrings_[index];
    }
    return parsed;
  }

  bool inDataArray() const { return dataArrayOpen_ && depth_ == 2; }

  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // A scalar where the record expects something else is an error; under unknown keys it is not.
  bool Scalar(const char* what) {
    if (depth_ == 0) {
      return Fail(std::string("the record is ") + what + ", not an object");
    }
    return Nested(what);
  }

  // A value inside the record: wrong in a field or among the bytes of "data", ignored elsewhere.
  bool Nested(const char* what) {
    if (inDataArray()) {
      return Fail(std::string("data: ") + what + " is not a byte");
    }
    if (depth_ == 1 && field_ != Field::kNone) {
      return Fail(std::string(field_ == Field::kFilename ? "filename" : "data") + ": " + what +
                  " is the wrong type");
    }
    return true;
  }

  bool Byte(bool inRange, std::uint8_t value) {
    if (!inRange) {
      return Fail("data: an array element is outside 0..255");
    }
    arrayBytes_.push_back(value);
    return true;
  }

  std::span<const std::optional<std::string_view>> cutStrings_;
  std::size_t nextString_ = 0;
  SecurePayload payload_;
  std::string error_;
  int depth_ = 0;
  Field field_ = Field::kNone;
  bool dataArrayOpen_ = false;
  base::Bytes arrayBytes_;
};

}  // namespace

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

constexpr std::string_view kOpen = "{\"filename\":";
constexpr std::string_view kMiddle = ",\"data\":\"";
// Data bytes encoded per piece; a multiple of three, so that no piece but the last is padded.
constexpr std::size_t kDataPiece = 3 * 8192;

}  // namespace

std::string PayloadHead(std::string_view filename) {
  std::string head(kOpen);
  head += JsonQuoted(filename);
  head += kMiddle;
  return head;
}

std::size_t MarshalledPayloadSize(std::string_view filename, std::uint64_t dataSize) {
  return kOpen.size() + JsonQuoted(filename).size() + kMiddle.size() +
         crypto::Base64EncodedLength(static_cast<std::size_t>(dataSize)) + kPayloadTail.size();
}

std::size_t MarshalledPayloadSize(const SecurePayload& payload) {
  return MarshalledPayloadSize(payload.Filename, payload.Data.size());
}

std::size_t MaxMarshalledPayloadSize(std::size_t nameBytes, std::size_t dataBytes) {
  return kOpen.size() + 2 + kLongestEscape * nameBytes + kMiddle.size() +
         crypto::Base64EncodedLength(dataBytes) + kPayloadTail.size();
}

void MarshalPayloadTo(const SecurePayload& payload,
                      const std::function<void(std::string_view)>& sink) {
  sink(PayloadHead(payload.Filename));
  std::array<char, crypto::Base64EncodedLength(kDataPiece)> text;
  for (std::span<const std::uint8_t> data = payload.Data; !data.empty();) {
    const std::size_t n = std::min(data.size(), kDataPiece);
    const std::size_t length = crypto::Base64EncodedLength(n);
    crypto::Base64EncodeTo(data.first(n), crypto::Base64Alphabet::kStandard, {text.data(), length});
    sink({text.data(), length});
    data = data.subspan(n);
  }
  sink(kPayloadTail);
}

std::string MarshalPayload(const SecurePayload& payload) {
  std::string out;
  base::ReserveLarge(out, MarshalledPayloadSize(payload));
  MarshalPayloadTo(payload, [&out](std::string_view piece) { out += piece; });
  return out;
}

std::expected<SecurePayload, std::string> ParsePayload(std::string_view json) {
  // The JSON library would skip a byte-order mark; a record never starts with one.
  if (json.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("the text starts with a byte-order mark");
  }
  const CutText cut = CutVerbatimStrings(json);
  PayloadReader reader(cut.strings);
  if (!nlohmann::json::sax_parse(cut.json.data(), cut.json.data() + cut.json.size(), &reader)) {
    return std::unexpected(reader.error());
  }
  return std::move(reader.payload());
}

}  // namespace korvel::client
