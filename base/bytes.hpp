// The byte buffer every floor passes around: file contents, keys, decoded and opened bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace korvel::base {

using Bytes = std::vector<std::uint8_t>;

}  // namespace korvel::base
