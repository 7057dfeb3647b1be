// The metadata record at the front of a chunked drop: the sent file's name and size, sealed so
// that the server never learns them, and read before any contents so the receiver knows what is
// coming.
//
// Its text is compact {"filename":"<name>","size":<n>}, the name escaped exactly as the file
// record's name (JsonQuoted); a bundle (a tar of several files) adds "bundle":"tar" and
// "files":<regular files in it>. ParseMetadata requires both keys, matched exactly, ignores
// others, and takes a size of 0 to 2^53 - 1 written as a JSON integer; "files" is required, in the
// same range, only where "bundle" is "tar" (any other "bundle" is no bundle); anything else fails
// with a short reason. Thread-safe: plain functions on values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::client {

struct DropMetadata {
  std::string filename;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> bundleFiles = std::nullopt;  // a bundle: its regular files
};

inline constexpr std::uint64_t kMaxMetadataSize = (std::uint64_t{1} << 53) - 1;

std::string MarshalMetadata(const DropMetadata& metadata);
std::expected<DropMetadata, std::string> ParseMetadata(std::string_view json);

}  // namespace korvel::client
