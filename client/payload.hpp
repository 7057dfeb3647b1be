// SecurePayload: the record sealed inside every drop, the sent file's name and contents, and its
// JSON text.
//
// MarshalPayload writes the one exact JSON text that every sender produces. ParsePayload reads
// any JSON text of the record's shape; it fails (with a short reason) on text that is not JSON,
// on a top-level value other than an object or null, and on a field of the wrong type.
// Thread-safe: plain functions on values.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace korvel::client {

// The largest file ever sealed as a record, by this client or an older one.
inline constexpr std::size_t kMaxFileSize = 10485760;

// The longest sealed text `send` makes: a server on its default limit takes it. A file whose
// record would seal to more goes as a chunked drop.
inline constexpr std::size_t kMaxSealedTextSize = 10485760;

struct SecurePayload {
  std::string Filename;
  base::Bytes Data;
};

// The last element of `path` by POSIX rules: trailing slashes are ignored, a path made only of
// slashes gives "/".
std::string BaseName(std::string_view path);

// `s` as a JSON string, quotes included, with the escapes the record's name gets (below). Every
// record and header this client writes uses it for names.
std::string JsonQuoted(std::string_view s);

// The record's text before and after the contents' base64, for a writer that streams them.
std::string PayloadHead(std::string_view filename);
inline constexpr std::string_view kPayloadTail = "\"}";

// Compact {"filename":...,"data":...}: the name with HTML-safe escapes (<, >, &, U+2028 and
// U+2029 as \u escapes, bytes outside valid UTF-8 as \ufffd), the data in standard base64.
std::string MarshalPayload(const SecurePayload& payload);

// The same text handed to `sink` in pieces of at most a few tens of KiB, so that it can be sealed
// as it is written and never needs to be held whole; MarshalledPayloadSize is its length.
void MarshalPayloadTo(const SecurePayload& payload,
                      const std::function<void(std::string_view)>& sink);
std::size_t MarshalledPayloadSize(const SecurePayload& payload);
std::size_t MarshalledPayloadSize(std::string_view filename, std::uint64_t dataSize);

// The longest JSON text MarshalPayload can write for a name of `nameBytes` bytes and contents of
// `dataBytes` bytes: every name byte may take a six-character escape ("\u003c").
std::size_t MaxMarshalledPayloadSize(std::size_t nameBytes, std::size_t dataBytes);

// Keys match without regard to case and the later of two matches wins; other keys are ignored;
// null or an absent key leaves the field empty. "data" is standard base64 text or an array of
// integers 0..255. A top-level null gives an empty record.
std::expected<SecurePayload, std::string> ParsePayload(std::string_view json);

}  // namespace korvel::client
