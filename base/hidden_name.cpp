/*
 * Builds a hidden name from random characters.
 */
#include "base/hidden_name.hpp"

#include <random>

namespace korvel::base {

std::string HiddenName() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = ".korvel-";
  for (int i = 0; i < 12; ++i) {
    // The - 1 leaves out the terminating NUL, so the index runs from 0 to 35.
    name += kLetters[random() % (sizeof kLetters - 1)];
  }
  return name + ".part";
}

}  // namespace korvel::base
