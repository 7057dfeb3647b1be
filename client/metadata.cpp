/*
 * Writes the JSON record by hand, which fixes its key order and spacing, and reads it back with
 * nlohmann's parser. ParseMetadata checks each field's type before converting it, so a wrong type
 * comes back as a reason and not as an exception.
 */
#include "client/metadata.hpp"

#include <nlohmann/json.hpp>

#include "client/payload.hpp"

namespace korvel::client {

namespace {

// The parser stores an integer as unsigned unless it is negative, so -1 takes the signed branch
// and fails. A number written as 5.0 is floating point and fails the first test.
bool IsCount(const nlohmann::json& value) {
  return value.is_number_integer() &&
         (value.is_number_unsigned() ? value.get<std::uint64_t>() <= kMaxMetadataSize
                                     : value.get<std::int64_t>() >= 0);
}

}  // namespace

std::string MarshalMetadata(const DropMetadata& metadata) {
  std::string text = "{\"filename\":" + JsonQuoted(metadata.filename) +
                     ",\"size\":" + std::to_string(metadata.size);
  // Tests for presence, not value: a bundle of 0 files still gets both keys.
  if (metadata.bundleFiles) {
    text += ",\"bundle\":\"tar\",\"files\":" + std::to_string(*metadata.bundleFiles);
  }
  return text + "}";
}

std::expected<DropMetadata, std::string> ParseMetadata(std::string_view json) {
  const auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::unexpected(std::string("metadata: not a JSON object"));
  }
  const auto filename = parsed.find("filename");
  if (filename == parsed.end() || !filename->is_string()) {
    return std::unexpected(std::string("metadata: no \"filename\" string"));
  }
  const auto size = parsed.find("size");
  if (size == parsed.end() || !IsCount(*size)) {
    return std::unexpected(std::string("metadata: no \"size\" from 0 to 2^53 - 1"));
  }
  DropMetadata metadata{filename->get<std::string>(), size->get<std::uint64_t>()};
  const auto bundle = parsed.find("bundle");
  // A "bundle" that is not a string compares unequal too, and "files" is then not looked at.
  if (bundle != parsed.end() && *bundle == "tar") {
    const auto files = parsed.find("files");
    if (files == parsed.end() || !IsCount(*files)) {
      return std::unexpected(
          std::string("metadata: a bundle without \"files\" from 0 to 2^53 - 1"));
    }
    metadata.bundleFiles = files->get<std::uint64_t>();
  }
  return metadata;
}

}  // namespace korvel::client
