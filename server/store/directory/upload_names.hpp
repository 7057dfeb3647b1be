// Names for the directory store's unfinished uploads: a leading dot and 24 characters in all,
// so that no such name is ever drop-ID shaped and none is ever served, listed as a drop or
// swept as one. Also the registry of the names in flight, so that a sweep or a clean-up never
// removes an upload that is still being written.
//
// Never fails. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace korvel::server {

// True for the names UploadNames hands out: ".upload-" and 16 lower-case hex digits.
bool IsUploadName(std::string_view name);

class UploadNames {
 public:
  UploadNames();

  // A name not handed out before by this registry, now in flight. The caller creates the entry
  // exclusively and calls Reserve again when the name is taken on disk.
  std::string Reserve();

  // Marks another entry of an upload under way (its claim file) as in flight too.
  void Hold(const std::string& name);

  // The upload under `name` is over: published, discarded, or abandoned to the sweep.
  void Release(const std::string& name);

  bool InFlight(std::string_view name) const;

 private:
  // Starts from the clock, so that a restarted process rarely meets its predecessor's names.
  std::atomic<std::uint64_t> next_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> inFlight_;
};

}  // namespace korvel::server
