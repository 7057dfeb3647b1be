// Padded base64 in the standard (RFC 4648 section 4) and URL-safe (section 5) alphabets.
//
// Decoding skips carriage returns and line feeds anywhere in the text; any other character
// outside the alphabet, a missing or misplaced "=", or a length that cannot be decoded is an
// error. The unused low bits of the last data character are not examined. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace korvel::crypto {

enum class Base64Alphabet { kStandard, kUrlSafe };

// Length of the padded text for `byteCount` bytes.
constexpr std::size_t Base64EncodedLength(std::size_t byteCount) { return (byteCount + 2) / 3 * 4; }

std::string Base64Encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet);

// Encodes into `out`, which must be exactly Base64EncodedLength(bytes.size()) characters long.
// Pieces whose length is a multiple of three carry no padding, so a long text can be built
// piece by piece straight into its final buffer.
void Base64EncodeTo(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                    std::span<char> out);

// Returns the decoded bytes, or an error text naming the offending input position.
std::expected<base::Bytes, std::string> Base64Decode(std::string_view text,
                                                     Base64Alphabet alphabet);

// Decodes `text` into the start of its own storage (decoded bytes never outrun the characters
// they come from) and returns their count; results and errors as Base64Decode's. The text is
// unspecified afterwards, and on failure.
std::expected<std::size_t, std::string> Base64DecodeInPlace(std::span<char> text,
                                                            Base64Alphabet alphabet);

// Decodes a text handed over in pieces cut anywhere: it accepts exactly the texts Base64Decode
// accepts, gives the same bytes and fails with the same errors. The bytes of each group come out
// as soon as the group is complete. After an error the decoder is of no further use.
class Base64StreamDecoder {
 public:
  explicit Base64StreamDecoder(Base64Alphabet alphabet) : alphabet_(alphabet) {}

  // Decodes the next piece, appending its bytes to `out`.
  std::expected<void, std::string> Add(std::string_view piece, base::Bytes& out);
  // Checks that the text ended where it may: after a whole group.
  std::expected<void, std::string> Finish() const;

 private:
  std::expected<void, std::string> AddSlowly(char c, base::Bytes& out);

  Base64Alphabet alphabet_;
  std::size_t offset_ = 0;  // of the next character, line breaks included
  // The group being gathered, and where its characters stood.
  std::array<char, 4> group_{};
  std::array<std::size_t, 4> at_{};
  std::size_t filled_ = 0;
  std::size_t paddingAt_ = std::string_view::npos;  // set after a padded group
};

}  // namespace korvel::crypto
