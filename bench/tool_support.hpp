// What the small bench tools share: failing with one line on standard error, named after the
// program, and reading numbers from the command line. Not thread-safe to fail from several
// threads at once only in that their lines may interleave.
#pragma once

#include <errno.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace korvel::bench {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Dies with the system's reason when !ok.
inline void Check(bool ok, const std::string& what) {
  if (!ok) Die(what + ": " + std::strerror(errno));
}

inline std::uint64_t Number(std::string_view text, const char* what) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    Die(std::string("not a number for ") + what + ": " + std::string(text));
  }
  return value;
}

inline std::uint64_t PositiveNumber(std::string_view text, const char* what) {
  const std::uint64_t value = Number(text, what);
  if (value == 0) Die(std::string("not a positive number for ") + what + ": " + std::string(text));
  return value;
}

}  // namespace korvel::bench
