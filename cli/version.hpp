// What `korvel --version` prints: the release and the commit the binary was built from, fixed
// when the build was configured. Thread-safe: constant text.
#pragma once

#include <string>

namespace korvel::cli {

// "korvel <version> (<commit>)", the commit "unknown" for a build outside a git checkout.
std::string VersionLine();

}  // namespace korvel::cli
