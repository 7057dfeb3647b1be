/*
 * Builds the version line from two macros that the build has to define.
 */
#include "cli/version.hpp"

namespace korvel::cli {

std::string VersionLine() {
  return std::string("korvel ") + KORVEL_VERSION + " (" + KORVEL_COMMIT + ")";
}

}  // namespace korvel::cli
