// Configuration file texts: decoding never crashes and never throws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvel::server::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
