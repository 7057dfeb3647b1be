// Dating a file (or directory, or the link itself) back or forward, for tests of what happens to
// old drops. Fails the current test when the time cannot be set.
#pragma once

#include <chrono>
#include <filesystem>

namespace korvel::testing {

// Sets both the access and modification times of `path` to `when`, to the nanosecond; a
// symbolic link is dated itself, not its target.
void SetModified(const std::filesystem::path& path, std::chrono::system_clock::time_point when);

}  // namespace korvel::testing
