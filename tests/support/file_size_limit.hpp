// Makes this process's writes beyond `limit` bytes of a file fail with EFBIG, as a full device
// fails them, for as long as the object lives (SIGXFSZ is ignored meanwhile, so the write fails
// instead of ending the process). Not thread-safe: one at a time per process.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace korvel::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  sighandler_t signalBefore_;
};

}  // namespace korvel::testing
