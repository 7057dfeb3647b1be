/*
 * Lends database connections under one mutex, opening them on demand and taking them back as
 * leases end. A slot in open_ is reserved before the lock is dropped to connect, then stays with
 * the lease until Release parks the session in idle_ or frees the slot. Connecting, migrating and
 * closing run without the mutex, so a slow server does not hold up callers that could use an idle
 * session.
 */
#include "server/store/postgres/pg_pool.hpp"

#include <algorithm>
#include <utility>

#include "server/store/postgres/pg_schema.hpp"

namespace korvel::server {

PgLease& PgLease::operator=(PgLease&& other) noexcept {
  if (this != &other) {
    GiveBack();
    pool_ = other.pool_;
    connection_ = std::move(other.connection_);
  }
  return *this;
}

PgLease::~PgLease() { GiveBack(); }

// A lease that was moved from holds null here, so its destructor does not give the same slot back
// twice.
void PgLease::GiveBack() {
  if (connection_) pool_->Release(std::move(connection_));
}

PgPool::PgPool(std::string uri, PgPoolOptions options)
    : uri_(std::move(uri)), options_(options), backoff_(options.minBackoff) {}

StorageResult<PgLease> PgPool::Acquire(PgFresh fresh) {
  const auto deadline = std::chrono::steady_clock::now() + options_.waitForIdle;
  std::unique_lock lock(mutex_);
  for (;;) {
    // When a fresh connection is wanted, idle ones are touched only at the limit: with 24 of 24
    // open, one is closed to make room.
    while (!idle_.empty() && (fresh == PgFresh::kNo || open_ >= options_.maxConnections)) {
      PgConnectionPtr connection = std::move(idle_.back());
      idle_.pop_back();
      if (fresh == PgFresh::kNo && PgStillOpen(connection.get())) {
        return PgLease(*this, std::move(connection), /*reused=*/true);
      }
      // The server went away meanwhile (restarted, say), or room is needed for a fresh one.
      --open_;
      // Others may change idle_ and open_ while the lock is down, so the loop tests both again.
      lock.unlock();
      connection.reset();
      lock.lock();
    }
    if (open_ < options_.maxConnections) {
      if (std::chrono::steady_clock::now() < retryAt_) return std::unexpected(lastFailure_);
      // Counted before unlocking, so that callers connecting at the same moment cannot pass the
      // limit together.
      ++open_;
      lock.unlock();
      return Open();
    }
    // Another caller may take what woke this one, so the loop looks again; the deadline stays
    // fixed across rounds.
    if (released_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.maxConnections) {
      return std::unexpected(StorageError{
          StorageErrorKind::kUnavailable,
          "all " + std::to_string(options_.maxConnections) + " database connections are busy"});
    }
  }
}

StorageResult<PgLease> PgPool::Open() {
  auto connection = PgConnect(uri_);
  bool migrate = false;
  if (connection) {
    const std::lock_guard lock(mutex_);
    migrate = !migrated_;
  }
  StorageResult<void> ready;
  if (connection && migrate) ready = Migrate(connection->get());
  const std::lock_guard lock(mutex_);
  if (connection && ready) {
    migrated_ = true;
    backoff_ = options_.minBackoff;
    retryAt_ = {};
    return PgLease(*this, std::move(*connection), /*reused=*/false);
  }
  --open_;
  lastFailure_ = connection ? ready.error() : connection.error();
  retryAt_ = std::chrono::steady_clock::now() + backoff_;
  // With the defaults, successive failures wait 100, 200, 400, 800, 1600, 3200, then 5000 ms.
  backoff_ = std::min(backoff_ * 2, options_.maxBackoff);
  released_.notify_one();
  return std::unexpected(lastFailure_);
}

StorageResult<PgResult> PgPool::Exec(const char* sql, std::span<const PgParam> params,
                                     std::string_view what,
                                     std::optional<StorageError>* firstFailure) {
  StorageError first;
  {
    auto lease = Acquire();
    if (!lease) return std::unexpected(lease.error());
    auto result = PgExec(lease->get(), sql, params, what);
    // A connection that dies while freshly opened stands for a database going away: no second
    // try then.
    if (result || !lease->reused() || !PgLost(lease->get())) return result;
    first = std::move(result.error());
  }  // the dead connection is closed here, making room for the fresh one
  // Other idle sessions may have died in the same restart, so the second run insists on a new one.
  auto lease = Acquire(PgFresh::kYes);
  if (!lease) return std::unexpected(lease.error());
  if (firstFailure != nullptr) *firstFailure = std::move(first);
  return PgExec(lease->get(), sql, params, what);
}

void PgPool::Release(PgConnectionPtr connection) {
  // A session still inside a transaction would carry its locks and uncommitted work into the next
  // lease.
  const bool reusable = PQstatus(connection.get()) == CONNECTION_OK &&
                        PQtransactionStatus(connection.get()) == PQTRANS_IDLE;
  {
    const std::lock_guard lock(mutex_);
    if (reusable && idle_.size() < options_.maxIdle) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
    }
  }
  released_.notify_one();
  // Closing says goodbye to the server; done outside the lock.
  connection.reset();
}

}  // namespace korvel::server
