// Opening arbitrary sealed text under a fixed key, whole and in place: never crashes, never
// opens (forging a tag is out of a fuzzer's reach, so an opened text means the check is
// broken), and both ways fail alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/cipher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint8_t, 32> key = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto opened = korvel::crypto::Decrypt(text, key);
  if (opened) __builtin_trap();
  std::string copy(text);
  const auto openedInPlace = korvel::crypto::DecryptInPlace(copy, key);
  if (openedInPlace || openedInPlace.error() != opened.error()) __builtin_trap();
  return 0;
}
