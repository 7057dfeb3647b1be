// The payload record's JSON. Three properties on every input:
//  - read as JSON text: never crashes; a record that reads back writes out to a text that reads
//    back to the same record;
//  - read as JSON text, the streaming reader agrees with a plain reading of the parsed document
//    (where the record's two keys each appear at most once, as a document keeps one value a key);
//  - split into a name and contents: the written record reads back with the same contents and
//    with the name as written, i.e. each byte outside valid UTF-8 replaced by U+FFFD;
//  - fed in pieces to the reader that streams a record as it is opened: it ends where reading
//    the whole text ends (the same record, or the same text as no record).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/payload.hpp"
#include "client/payload_stream.hpp"
#include "crypto/base64.hpp"

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0. Worked out from the code point, so it
// checks the writer rather than repeating it.
std::size_t WellFormedLength(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t code = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) {
    len = 2;
    code = lead & 0x1fu;
  } else if ((lead & 0xf0) == 0xe0) {
    len = 3;
    code = lead & 0x0fu;
  } else if ((lead & 0xf8) == 0xf0) {
    len = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3fu);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[len] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return len;
}

std::string Sanitized(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = WellFormedLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool IsKey(const std::string& key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
    if (c != lower[i]) return false;
  }
  return true;
}

using Outcome = std::optional<korvel::client::SecurePayload>;  // nullopt: refused

// The record read from the whole document, or nothing to compare when a key repeats.
std::optional<Outcome> ReadDocument(std::string_view text) {
  using nlohmann::json;
  if (text.starts_with("\xEF\xBB\xBF")) return Outcome();
  int filenameKeys = 0;
  int dataKeys = 0;
  const json document = json::parse(
      text,
      [&](int depth, json::parse_event_t event, json& value) {
        if (event == json::parse_event_t::key && depth == 1) {
          filenameKeys += IsKey(value.get<std::string>(), "filename");
          dataKeys += IsKey(value.get<std::string>(), "data");
        }
        return true;
      },
      /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (document.is_discarded()) return Outcome();
  if (filenameKeys > 1 || dataKeys > 1) return std::nullopt;
  korvel::client::SecurePayload record;
  if (document.is_null()) return Outcome(record);
  if (!document.is_object()) return Outcome();
  for (const auto& [key, value] : document.items()) {
    if (value.is_null()) continue;
    if (IsKey(key, "filename")) {
      if (!value.is_string()) return Outcome();
      record.Filename = value.get<std::string>();
    } else if (IsKey(key, "data")) {
      if (value.is_string()) {
        auto bytes = korvel::crypto::Base64Decode(value.get<std::string>(),
                                                  korvel::crypto::Base64Alphabet::kStandard);
        if (!bytes) return Outcome();
        record.Data = std::move(*bytes);
      } else if (value.is_array()) {
        for (const json& element : value) {
          if (!element.is_number_integer() || element.get<std::int64_t>() < 0 ||
              element.get<std::int64_t>() > 255) {
            return Outcome();
          }
          record.Data.push_back(element.get<std::uint8_t>());
        }
      } else {
        return Outcome();
      }
    }
  }
  return Outcome(record);
}

void CheckRoundTrip(const korvel::client::SecurePayload& record, std::string_view expectedName) {
  auto back = korvel::client::ParsePayload(korvel::client::MarshalPayload(record));
  if (!back || back->Filename != expectedName || back->Data != record.Data) __builtin_trap();
}

// The streaming reader on `text` in pieces of `pieceSize` bytes, against ParsePayload's `whole`.
void CheckStreamed(std::string_view text, std::size_t pieceSize,
                   const std::expected<korvel::client::SecurePayload, std::string>& whole) {
  using Kind = korvel::client::PayloadStreamReader::Outcome::Kind;
  korvel::base::Bytes written;
  korvel::client::PayloadStreamReader reader(
      [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
        written.insert(written.end(), bytes.begin(), bytes.end());
        return {};
      },
      [&]() -> std::expected<korvel::base::Bytes, std::string> { return written; });
  for (std::size_t at = 0; at < text.size(); at += pieceSize) {
    if (!reader.Add(text.substr(at, pieceSize))) __builtin_trap();
  }
  const auto outcome = reader.Finish();
  if (!outcome) __builtin_trap();
  switch (outcome->kind) {
    case Kind::kLegacy:
      if (whole || outcome->text != text) __builtin_trap();
      break;
    case Kind::kStreamed:
      if (!whole || outcome->filename != whole->Filename || written != whole->Data)
        __builtin_trap();
      break;
    case Kind::kRecord:
      if (!whole || outcome->record.Filename != whole->Filename ||
          outcome->record.Data != whole->Data) {
        __builtin_trap();
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = korvel::client::ParsePayload(text);
  if (parsed) {
    CheckRoundTrip(*parsed, parsed->Filename);
  }
  CheckStreamed(text, size > 0 ? data[size - 1] % 16 + 1 : 1, parsed);
  if (const auto expected = ReadDocument(text)) {
    if (expected->has_value() != parsed.has_value()) __builtin_trap();
    if (parsed &&
        ((*expected)->Filename != parsed->Filename || (*expected)->Data != parsed->Data)) {
      __builtin_trap();
    }
  }

  // The first byte says how much of the rest is the name.
  if (size > 0) {
    const std::size_t nameLength = std::min<std::size_t>(data[0], size - 1);
    korvel::client::SecurePayload record;
    record.Filename.assign(text.substr(1, nameLength));
    record.Data.assign(data + 1 + nameLength, data + size);
    CheckRoundTrip(record, Sanitized(record.Filename));
  }
  return 0;
}
