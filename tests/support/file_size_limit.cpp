/*
 * Lowers only the soft limit, which lets the destructor raise it again without privileges.
 */
#include "tests/support/file_size_limit.hpp"

namespace korvel::testing {

FileSizeLimit::FileSizeLimit(rlim_t limit) {
  ::getrlimit(RLIMIT_FSIZE, &before_);
  // Ignored before the limit drops, so no write meets the signal's old action.
  signalBefore_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit lowered = before_;
  lowered.rlim_cur = limit;
  ::setrlimit(RLIMIT_FSIZE, &lowered);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &before_);
  ::signal(SIGXFSZ, signalBefore_);
}

}  // namespace korvel::testing
