// Opening arbitrary sealed text under a fixed key: never crashes, never opens (forging a tag
// is out of a fuzzer's reach, so an opened text means the check is broken).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/cipher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint8_t, 32> key = {1, 2, 3, 4, 5, 6, 7, 8};
  auto opened = korvel::crypto::Decrypt(
      std::string_view(reinterpret_cast<const char*>(data), size), key);
  if (opened) __builtin_trap();
  return 0;
}
