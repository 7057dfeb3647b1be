// Opening arbitrary sealed text under a fixed key: never crashes, never opens (forging a tag is
// out of a fuzzer's reach, so an opened text means the check is broken), and fails for the
// reason the whole-text base64 decoder gives: its error, too short, or authentication.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/base64.hpp"
#include "crypto/cipher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = korvel::crypto::CipherError::Kind;
  static const std::array<std::uint8_t, 32> key = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto opened = korvel::crypto::Decrypt(text, key);
  if (opened) __builtin_trap();
  const auto decoded = korvel::crypto::Base64Decode(text, korvel::crypto::Base64Alphabet::kUrlSafe);
  const Kind want = !decoded               ? Kind::kNotBase64
                    : decoded->size() < 12 ? Kind::kTooShort
                                           : Kind::kAuthentication;
  if (opened.error().kind != want) __builtin_trap();
  if (!decoded && opened.error().message != decoded.error()) __builtin_trap();
  return 0;
}
