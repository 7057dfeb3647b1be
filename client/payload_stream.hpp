// Reads a record's JSON text piece by piece as it is opened, so that a download never holds the
// contents whole.
//
// The text every sender writes ({"filename":"...","data":"<base64>"}, compact, in that order)
// streams: the contents go to `write` as they are decoded and only the head is held. Any other
// text (keys in another order or case, spacing, escapes or line breaks in "data", an array for
// it, more keys, or no record at all) is gathered whole, the part that streamed rebuilt from what
// was written (`readBack`), and read by ParsePayload at the end, so that it gives exactly what
// ParsePayload gives for the joined text. The caller bounds the text's length.
//
// Nothing read may be trusted before the text has been authenticated: Finish is called only then.
// Fails only when `write` or `readBack` fails, with their message. One thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "client/payload.hpp"
#include "crypto/base64.hpp"

namespace korvel::client {

class PayloadStreamReader {
 public:
  using Write = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;
  using ReadBack = std::function<std::expected<base::Bytes, std::string>()>;

  // The record's name is known once the head has streamed.
  PayloadStreamReader(Write write, ReadBack readBack)
      : write_(std::move(write)), readBack_(std::move(readBack)) {}

  std::expected<void, std::string> Add(std::string_view piece);

  struct Outcome {
    enum class Kind {
      kStreamed,  // the contents are all written; `filename` holds the name
      kRecord,    // a record of another shape: `record` holds it, nothing written counts
      kLegacy,    // no record: `text` is the whole text
    };
    Kind kind = Kind::kLegacy;
    std::string filename;
    SecurePayload record;
    std::string text;
  };
  std::expected<Outcome, std::string> Finish();

  // The name, once the head of a streaming record has been read (empty before).
  const std::string& Filename() const { return filename_; }

 private:
  enum class Stage { kHead, kData, kTail, kWhole };

  std::expected<std::string_view, std::string> AddHead(std::string_view piece);
  std::expected<std::string_view, std::string> AddData(std::string_view piece);
  std::expected<std::string_view, std::string> AddTail(std::string_view piece);
  // Decodes whole groups into decoded_; Flush writes what it holds.
  std::expected<void, std::string> Decode(std::string_view groups);
  std::expected<void, std::string> Flush();
  // Gives up streaming: the text so far is rebuilt and `rest` follows it.
  std::expected<std::string_view, std::string> Gather(std::string_view rest);

  Write write_;
  ReadBack readBack_;
  Stage stage_ = Stage::kHead;
  std::string head_;         // the text up to the contents
  std::size_t nameEnd_ = 0;  // just past the name's closing quote in head_, once found
  bool escaped_ = false;     // the name's last character was an unpaired backslash
  std::string filename_;
  crypto::Base64StreamDecoder decoder_{crypto::Base64Alphabet::kStandard};
  base::Bytes decoded_;    // scratch
  std::string pending_;    // characters of an unfinished group, none of them "="
  std::string padded_;     // the padded last group, held as text until the record is complete
  base::Bytes lastBytes_;  // its bytes, written only then
  std::string tail_;       // after the contents' closing quote
  std::string whole_;      // the whole text, once streaming is given up
};

}  // namespace korvel::client
