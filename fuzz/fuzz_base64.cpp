// Both base64 decoders: never crash, and whatever decodes re-encodes to text that decodes to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvel::crypto::Base64Alphabet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Base64Alphabet alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    auto decoded = korvel::crypto::Base64Decode(text, alphabet);
    if (!decoded) continue;
    auto again = korvel::crypto::Base64Decode(korvel::crypto::Base64Encode(*decoded, alphabet),
                                              alphabet);
    if (!again || *again != *decoded) __builtin_trap();
  }
  return 0;
}
