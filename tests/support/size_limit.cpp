/*
 * Starts from default-constructed settings and overwrites maxFileSize, passing the value on
 * unchecked.
 */
#include "tests/support/size_limit.hpp"

namespace korvel::testing {

ServerSettings WithLimit(std::int64_t maxFileSize) {
  ServerSettings settings;
  settings.maxFileSize = maxFileSize;
  return settings;
}

}  // namespace korvel::testing
