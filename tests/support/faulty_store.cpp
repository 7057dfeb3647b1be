/*
 * Puts a gate in front of a real store: a gated operation first passes Enter, which counts it,
 * runs an injected wait and may answer an error in place of the wrapped call. Create and Take wrap
 * what the inner store hands out, so later writes, publishes and reads come back to the same gate.
 * Faults and counts live in the store under one mutex, shared by its writers and readers.
 */
#include "tests/support/faulty_store.hpp"

#include <thread>

namespace korvel::testing {
namespace {

using server::DropMetadata;
using server::StorageResult;

// The enumerators run from 0 to 7 and index both arrays directly, so a new operation needs
// kOperations raised with it.
std::size_t IndexOf(StoreOperation operation) { return static_cast<std::size_t>(operation); }

class FaultyWriter final : public server::DropWriter {
 public:
  FaultyWriter(FaultyStore& store, std::unique_ptr<server::DropWriter> inner)
      : store_(store), inner_(std::move(inner)) {}

  StorageResult<void> Write(std::span<const char> piece) override {
    if (auto error = store_.Enter(StoreOperation::kWrite)) return Discard(std::move(*error));
    return inner_->Write(piece);
  }
  StorageResult<DropMetadata> Publish() override {
    if (auto error = store_.Enter(StoreOperation::kPublish)) return Discard(std::move(*error));
    return inner_->Publish();
  }
  void Abort() override { inner_->Abort(); }

 private:
  std::unexpected<server::StorageError> Discard(server::StorageError error) {
    // The inner upload is given up before the error goes out, so an injected failure leaves no
    // half-written upload open.
    inner_->Abort();
    return std::unexpected(std::move(error));
  }

  FaultyStore& store_;
  std::unique_ptr<server::DropWriter> inner_;
};

class FaultyReader final : public server::DropReader {
 public:
  FaultyReader(FaultyStore& store, std::unique_ptr<server::DropReader> inner)
      : store_(store), inner_(std::move(inner)) {}

  const DropMetadata& Metadata() const override { return inner_->Metadata(); }
  StorageResult<std::size_t> Read(std::span<char> into) override {
    if (auto error = store_.Enter(StoreOperation::kRead)) return std::unexpected(*error);
    return inner_->Read(into);
  }
  server::FileRange File() const override { return inner_->File(); }

 private:
  FaultyStore& store_;
  std::unique_ptr<server::DropReader> inner_;
};

}  // namespace

StoreFault Delay(std::chrono::nanoseconds delay) {
  // onCall 0 hits every call, and without an error kind the call goes on to the wrapped store
  // after the sleep.
  return {0, std::nullopt, [delay] { std::this_thread::sleep_for(delay); }};
}

// The call count is not reset: after two writes, a fault with onCall 1 can no longer hit, and the
// next write is call 3.
void FaultyStore::Inject(StoreOperation operation, StoreFault fault) {
  const std::scoped_lock lock(mutex_);
  faults_[IndexOf(operation)] = std::move(fault);
}

int FaultyStore::Calls(StoreOperation operation) const {
  const std::scoped_lock lock(mutex_);
  return calls_[IndexOf(operation)];
}

// With onCall 3 and kNoSpace, calls 1 and 2 return nothing, call 3 gets the error and call 4
// passes again. A default fault matches every call but has neither wait nor error, so it changes
// nothing.
std::optional<server::StorageError> FaultyStore::Enter(StoreOperation operation) {
  StoreFault hit;
  {
    const std::scoped_lock lock(mutex_);
    const int call = ++calls_[IndexOf(operation)];
    const StoreFault& fault = faults_[IndexOf(operation)];
    if (fault.onCall != 0 && fault.onCall != call) return std::nullopt;
    // Copied so that `before` runs without the lock: a wait held under it would block every other
    // operation, and also the Inject or Calls of the test that is to end the wait.
    hit = fault;
  }
  if (hit.before) hit.before();
  if (!hit.fail) return std::nullopt;
  return server::StorageError{*hit.fail, "injected fault"};
}

StorageResult<std::unique_ptr<server::DropWriter>> FaultyStore::Create(
    std::string_view id, const server::DropAttributes& attributes) {
  if (auto error = Enter(StoreOperation::kCreate)) return std::unexpected(std::move(*error));
  auto writer = inner_.Create(id, attributes);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // The writer keeps a reference to this store, through which its Write and Publish calls are
  // counted and hit.
  return std::make_unique<FaultyWriter>(*this, std::move(*writer));
}

StorageResult<std::unique_ptr<server::DropReader>> FaultyStore::Take(
    std::string_view id, const server::ClaimCheck& check) {
  // Checked before the inner Take, so an injected failure does not claim the drop.
  if (auto error = Enter(StoreOperation::kTake)) return std::unexpected(std::move(*error));
  auto reader = inner_.Take(id, check);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::make_unique<FaultyReader>(*this, std::move(*reader));
}

StorageResult<void> FaultyStore::Revoke(std::string_view id, std::string_view presentedHash) {
  if (auto error = Enter(StoreOperation::kRevoke)) return std::unexpected(std::move(*error));
  return inner_.Revoke(id, presentedHash);
}

StorageResult<DropMetadata> FaultyStore::Stat(std::string_view id) {
  if (auto error = Enter(StoreOperation::kStat)) return std::unexpected(std::move(*error));
  return inner_.Stat(id);
}

StorageResult<void> FaultyStore::Sweep(std::chrono::system_clock::time_point now,
                                       std::chrono::nanoseconds retention,
                                       const server::SweepReport& report) {
  if (auto error = Enter(StoreOperation::kSweep)) return std::unexpected(std::move(*error));
  return inner_.Sweep(now, retention, report);
}

}  // namespace korvel::testing
