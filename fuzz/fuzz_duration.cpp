// Duration texts: never crash; a valid text re-parsed with a leading sign flips its value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/core/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = korvel::server::ParseDuration(text);
  if (parsed && !text.empty() && text[0] != '-' && text[0] != '+') {
    auto negated = korvel::server::ParseDuration("-" + text);
    if (!negated || *negated != -*parsed) __builtin_trap();
  }
  return 0;
}
