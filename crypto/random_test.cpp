#include "crypto/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace korvel::crypto {
namespace {

// A large request must be filled to its last byte, not just as far as one read went.
TEST(SecureRandom, FillsLargeBuffersCompletely) {
  std::vector<std::uint8_t> buffer(1 << 20, 0);
  SecureRandomBytes(buffer);
  const auto zeros = std::count(buffer.begin(), buffer.end(), 0);
  // About 1/256 of random bytes are zero; an unfilled stretch would push that far up.
  EXPECT_LT(zeros, static_cast<long>(buffer.size() / 128));
  const std::vector<std::uint8_t> tail(buffer.end() - 64, buffer.end());
  EXPECT_NE(tail, std::vector<std::uint8_t>(64, 0));
}

}  // namespace
}  // namespace korvel::crypto
