// The directory store the service runs on, found again by its path when the directory is gone:
// a storage directory missing at start-up, or removed and created anew while the server runs,
// costs the uploads that fail meanwhile and nothing after.
//
// An upload whose Create fails, and a download, a revoke or a look that finds no drop, look at the
// path again and, when another directory is there (opened by them or by a request just before), try
// once more in that one; sweeps use the directory last opened. Errors are the directory store's,
// or, while no directory is at the path, "open <path>/: <cause>" (kNotFound when nothing is there,
// so downloads answer as for a missing drop; kIo otherwise). Thread-safe; writers and readers must
// not outlive the object (stores replaced meanwhile are kept until then).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "server/store/directory/directory_store.hpp"

namespace korvel::server {

class ReopeningStore final : public DropStore {
 public:
  ReopeningStore(std::string path, DirectoryStoreOptions options);

  StorageResult<std::unique_ptr<DropWriter>> Create(std::string_view id,
                                                    const DropAttributes& attributes) override;
  StorageResult<std::unique_ptr<DropReader>> Take(std::string_view id,
                                                  const ClaimCheck& check) override;
  StorageResult<void> Revoke(std::string_view id, std::string_view presentedHash) override;
  StorageResult<DropMetadata> Stat(std::string_view id) override;
  StorageResult<DropMetadata> Peek(std::string_view id) override;
  StorageResult<void> Sweep(std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds retention, const SweepReport& report) override;
  // The directory last opened.
  StorageResult<StorageUsage> Usage(UsageWanted wanted) override;

  StorageResult<std::uint64_t> Count() override;

  // See DirectoryStore::RemoveLeftovers.
  StorageResult<void> RemoveLeftovers(const SweepReport& report);

  // How many directories it has opened: one at first, then one per replacement it found.
  std::size_t Opened();

 private:
  // The directory last opened, opening it first if none is.
  StorageResult<DirectoryStore*> Current();
  // Opens the path again when another directory is there, keeping the store it replaces; null
  // when the directory held is still the one at the path. One at a time: opening counts the
  // drops there, and the requests that missed together must not each count them again.
  StorageResult<DirectoryStore*> Reopen();
  // After `failed` failed: the directory to try again in, or null when there is none newer.
  StorageResult<DirectoryStore*> Replacement(DirectoryStore* failed);
  // Makes `call` on the directory held and, when it finds no drop there, once more on the
  // directory's replacement, if there is one.
  template <typename Call>
  std::invoke_result_t<Call, DropStore&> AgainWhereReplaced(const Call& call) {
    auto store = Current();
    if (!store) return std::unexpected(std::move(store.error()));
    auto result = call(**store);
    if (result || result.error().kind != StorageErrorKind::kNotFound) return result;
    auto fresh = Replacement(*store);
    if (!fresh || *fresh == nullptr) return result;
    return call(**fresh);
  }

  const std::string path_;
  const DirectoryStoreOptions options_;
  std::mutex reopening_;  // held across a whole Reopen, never while holding mutex_
  std::mutex mutex_;
  DirectoryStore* current_ = nullptr;
  dev_t device_ = 0;  // of current_'s directory, when it was opened
  ino_t inode_ = 0;
  std::vector<std::unique_ptr<DirectoryStore>> opened_;
};

}  // namespace korvel::server
