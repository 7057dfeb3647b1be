#include "client/metadata.hpp"

#include <nlohmann/json.hpp>

#include "client/payload.hpp"

namespace korvel::client {

std::string MarshalMetadata(const DropMetadata& metadata) {
  return "{\"filename\":" + JsonQuoted(metadata.filename) +
         ",\"size\":" + std::to_string(metadata.size) + "}";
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
  if (size == parsed.end() || !size->is_number_integer() ||
      (size->is_number_unsigned() ? size->get<std::uint64_t>() > kMaxMetadataSize
                                  : size->get<std::int64_t>() < 0)) {
    return std::unexpected(std::string("metadata: no \"size\" from 0 to 2^53 - 1"));
  }
  return DropMetadata{filename->get<std::string>(), size->get<std::uint64_t>()};
}

}  // namespace korvel::client
