// A drop store that counts for the metrics what passes through it: drops published and taken
// (the drops-stored gauge), drops revoked, and what sweeps remove or fail to. Everything else is
// the inner store's, unchanged. Thread-safe as the inner store is; `inner` and `metrics` must
// outlive it.
#pragma once

#include <memory>

#include "server/ops/metrics.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

class MeteredStore final : public DropStore {
 public:
  MeteredStore(DropStore& inner, Metrics& metrics) : inner_(inner), metrics_(metrics) {}

  StorageResult<void> Prepare() override { return inner_.Prepare(); }
  StorageResult<std::unique_ptr<DropWriter>> Create(std::string_view id,
                                                    const DropAttributes& attributes) override;
  StorageResult<std::unique_ptr<DropReader>> Take(std::string_view id,
                                                  const ClaimCheck& check) override;
  StorageResult<void> Revoke(std::string_view id, std::string_view presentedHash) override;
  StorageResult<DropMetadata> Stat(std::string_view id) override { return inner_.Stat(id); }
  StorageResult<DropMetadata> Peek(std::string_view id) override { return inner_.Peek(id); }
  StorageResult<void> Sweep(std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds retention, const SweepReport& report) override;
  StorageResult<StorageUsage> Usage(UsageWanted wanted) override { return inner_.Usage(wanted); }
  StorageResult<std::uint64_t> Count() override { return inner_.Count(); }

 private:
  DropStore& inner_;
  Metrics& metrics_;
};

}  // namespace korvel::server
