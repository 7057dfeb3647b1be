/*
 * Passes each store call on to the inner store and moves a metric according to the result, which
 * goes back to the caller as it came. Create wraps the inner writer, so a drop is counted when it
 * is published and not when its upload begins. Take, Revoke and Sweep count once the inner call
 * has returned.
 */
#include "server/ops/metered_store.hpp"

#include <utility>

namespace korvel::server {
namespace {

class MeteredWriter final : public DropWriter {
 public:
  MeteredWriter(std::unique_ptr<DropWriter> inner, Metrics& metrics)
      : inner_(std::move(inner)), metrics_(metrics) {}

  StorageResult<void> Write(std::span<const char> piece) override { return inner_->Write(piece); }
  StorageResult<DropMetadata> Publish() override {
    auto published = inner_->Publish();
    // An aborted upload or a failed publish leaves the gauge alone, so it needs no matching
    // decrement.
    if (published) metrics_.DropStored();
    return published;
  }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<DropWriter> inner_;
  Metrics& metrics_;
};

}  // namespace

StorageResult<std::unique_ptr<DropWriter>> MeteredStore::Create(std::string_view id,
                                                                const DropAttributes& attributes) {
  auto writer = inner_.Create(id, attributes);
  if (!writer) return writer;
  return std::make_unique<MeteredWriter>(std::move(*writer), metrics_);
}

StorageResult<std::unique_ptr<DropReader>> MeteredStore::Take(std::string_view id,
                                                              const ClaimCheck& check) {
  auto reader = inner_.Take(id, check);
  if (reader) metrics_.DropGone();
  return reader;
}

StorageResult<void> MeteredStore::Revoke(std::string_view id, std::string_view presentedHash) {
  auto revoked = inner_.Revoke(id, presentedHash);
  // DropRevoked also lowers the drops-stored gauge; a DropGone here would count the drop out
  // twice.
  if (revoked) metrics_.DropRevoked();
  return revoked;
}

StorageResult<void> MeteredStore::Sweep(std::chrono::system_clock::time_point now,
                                        std::chrono::nanoseconds retention,
                                        const SweepReport& report) {
  // The caller's report may be empty, and calling an empty std::function throws, hence the test
  // before passing the entry on.
  auto swept = inner_.Sweep(now, retention, [&](const SweptEntry& entry) {
    metrics_.Swept(entry);
    if (report) report(entry);
  });
  if (!swept) metrics_.SweepFailed();
  return swept;
}

}  // namespace korvel::server
