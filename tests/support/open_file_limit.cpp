/*
 * Raises the soft descriptor limit to the hard one, which needs no privileges.
 */
#include "tests/support/open_file_limit.hpp"

#include <sys/resource.h>

namespace korvel::testing {

void RaiseOpenFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace korvel::testing
