// The byte buffer every floor passes around: file contents, keys, decoded and opened bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::base {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a text, seen without a copy.
inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace korvel::base
