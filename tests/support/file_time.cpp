/*
 * Turns a system-clock time into the seconds and nanoseconds that utimensat takes, and sets it as
 * both file times.
 */
#include "tests/support/file_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace korvel::testing {

void SetModified(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                             {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace korvel::testing
