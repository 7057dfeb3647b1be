// Opening the chunked format under a fixed key, the stream handed over in pieces. The first two
// input bytes choose the piece sizes, the rest is the stream. On every input:
//  - never crashes, and fails only for a reason the stream can give (never a usage error or an
//    internal one);
//  - the metadata comes out once, before any contents; no contents piece is empty or larger
//    than a chunk; a stream that opens gives exactly the size the metadata states;
//  - the pieces do not matter: fed whole, the stream gives the same metadata, contents and
//    error kind.
// Forging a tag is out of a fuzzer's reach, so everything past the header is explored from the
// seeds: whole drops sealed under this key (scripts/v2_vectors.py --fuzz-seeds).
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/v2_opener.hpp"

namespace {

using korvel::crypto::V2Error;
using korvel::crypto::V2Opener;

struct Result {
  std::vector<std::uint8_t> metadata;
  std::vector<std::uint8_t> contents;
  std::optional<V2Error::Kind> error;
  bool refused = false;  // metadata without a size: the caller stops there

  bool operator==(const Result&) const = default;
};

// The value of "size" in the metadata text, as a caller would read it.
std::optional<std::uint64_t> SizeIn(std::span<const std::uint8_t> metadata) {
  const std::string_view text(reinterpret_cast<const char*>(metadata.data()), metadata.size());
  constexpr std::string_view kKey = "\"size\":";
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t size = 0;
  const char* begin = text.data() + at + kKey.size();
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), size);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return size;
}

Result Open(std::span<const std::uint8_t> stream, std::uint8_t a, std::uint8_t b) {
  static const std::array<std::uint8_t, 32> key = {1, 2, 3, 4, 5, 6, 7, 8};
  Result result;
  auto opener = V2Opener::Start(key);
  if (!opener) __builtin_trap();
  // a = 0: whole; otherwise pieces of 1 to 255 bytes and, every b-th piece, a larger one.
  const auto pieceSize = [&](std::size_t n) -> std::size_t {
    if (a == 0) return stream.size();
    return b != 0 && n % b == 0 ? std::size_t{a} * 517 : a;
  };
  for (std::size_t n = 0; !stream.empty(); ++n) {
    auto piece = stream.first(std::min(stream.size(), pieceSize(n)));
    stream = stream.subspan(piece.size());
    while (!piece.empty()) {
      const auto out = opener->Feed(piece);
      if (!out) {
        result.error = out.error().kind;
        return result;
      }
      if (out->consumed == 0 && out->kind == V2Opener::Output::kNothing) __builtin_trap();
      piece = piece.subspan(out->consumed);
      if (out->kind == V2Opener::Output::kMetadata) {
        if (!result.metadata.empty() || !result.contents.empty()) __builtin_trap();
        result.metadata.assign(out->bytes.begin(), out->bytes.end());
        const auto size = SizeIn(out->bytes);
        if (!size) {
          result.refused = true;
          return result;
        }
        if (const auto expected = opener->ExpectSize(*size); !expected) {
          result.error = expected.error().kind;
          return result;
        }
      } else if (out->kind == V2Opener::Output::kContents) {
        if (out->bytes.empty() || out->bytes.size() > korvel::crypto::kV2ChunkSize) {
          __builtin_trap();
        }
        result.contents.insert(result.contents.end(), out->bytes.begin(), out->bytes.end());
      }
    }
  }
  if (const auto finished = opener->Finish(); !finished) {
    result.error = finished.error().kind;
  } else if (SizeIn(result.metadata) != result.contents.size()) {
    __builtin_trap();
  }
  if (opener->ContentsOpened() != result.contents.size()) __builtin_trap();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  const Result pieces = Open(stream, data[0], data[1]);
  if (pieces.error == V2Error::Kind::kUsage || pieces.error == V2Error::Kind::kInternal) {
    __builtin_trap();
  }
  if (Open(stream, 0, 0) != pieces) __builtin_trap();
  return 0;
}
