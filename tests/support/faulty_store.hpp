// A store wrapper for tests and benchmarks that makes chosen operations fail or wait: kNoSpace
// on the third Write, say, or every Take held up by 20 ms or until a test lets it go.
//
// A failure is injected in place of the operation, and leaves the store as that failure would:
// a failed Write or Publish discards the upload, a failed Take leaves the drop where it is.
// Thread-safe as the wrapped store is; writers and readers must not outlive the wrapper.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "server/store/storage.hpp"

namespace korvel::testing {

enum class StoreOperation { kCreate, kWrite, kPublish, kTake, kRead, kStat, kSweep, kRevoke };

struct StoreFault {
  // The call it hits, counting the operation's calls from 1 over the wrapper's life; 0 hits
  // every call.
  int onCall = 0;
  // What the hit call answers instead of doing its work; nothing lets the call through.
  std::optional<server::StorageErrorKind> fail;
  // Runs on the caller's thread before a hit call: a delay, or a wait for a test's signal.
  std::function<void()> before;
};

// A fault that holds every call of its operation up by `delay`.
StoreFault Delay(std::chrono::nanoseconds delay);

class FaultyStore final : public server::DropStore {
 public:
  explicit FaultyStore(server::DropStore& inner) : inner_(inner) {}

  // Replaces the fault set for `operation`.
  void Inject(StoreOperation operation, StoreFault fault);
  // How many calls of `operation` were made, hit or not.
  int Calls(StoreOperation operation) const;

  server::StorageResult<std::unique_ptr<server::DropWriter>> Create(
      std::string_view id, const server::DropAttributes& attributes) override;
  server::StorageResult<std::unique_ptr<server::DropReader>> Take(
      std::string_view id, const server::ClaimCheck& check) override;
  server::StorageResult<void> Revoke(std::string_view id, std::string_view presentedHash) override;
  server::StorageResult<server::DropMetadata> Stat(std::string_view id) override;
  server::StorageResult<void> Sweep(std::chrono::system_clock::time_point now,
                                    std::chrono::nanoseconds retention,
                                    const server::SweepReport& report) override;
  // Passed through, never hit.
  server::StorageResult<server::StorageUsage> Usage(server::UsageWanted wanted) override {
    return inner_.Usage(wanted);
  }
  server::StorageResult<void> Prepare() override { return inner_.Prepare(); }

  // Counts a call of `operation`, runs the fault's wait if it hits, and gives the error the
  // call must answer, if any. For the wrapped writers and readers.
  std::optional<server::StorageError> Enter(StoreOperation operation);

 private:
  static constexpr std::size_t kOperations = 8;

  server::DropStore& inner_;
  mutable std::mutex mutex_;
  std::array<StoreFault, kOperations> faults_{};
  std::array<int, kOperations> calls_{};
};

}  // namespace korvel::testing
