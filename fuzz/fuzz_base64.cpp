// Both base64 decoders: never crash, decoding in place agrees with decoding into a new buffer
// (bytes or error), and whatever decodes re-encodes to text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvel::crypto::Base64Alphabet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Base64Alphabet alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    auto decoded = korvel::crypto::Base64Decode(text, alphabet);
    std::string copy(text);
    const auto inPlace = korvel::crypto::Base64DecodeInPlace(copy, alphabet);
    if (decoded.has_value() != inPlace.has_value()) __builtin_trap();
    if (!decoded) {
      if (inPlace.error() != decoded.error()) __builtin_trap();
      continue;
    }
    if (std::string_view(copy).substr(0, *inPlace) !=
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())) {
      __builtin_trap();
    }
    auto again =
        korvel::crypto::Base64Decode(korvel::crypto::Base64Encode(*decoded, alphabet), alphabet);
    if (!again || *again != *decoded) __builtin_trap();
  }
  return 0;
}
