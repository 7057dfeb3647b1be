// A pool of database connections for one store: idle sessions are reused, a connection that
// went bad is thrown away, and at most `maxConnections` are open at once.
//
// The first connection that opens brings the schema up to date (pg_schema.hpp); until
// that has worked once, every new connection tries again. When connecting fails, further
// attempts are held back for a delay that doubles from `minBackoff` to `maxBackoff` and
// resets on success; meanwhile Acquire fails at once with the last failure (kUnavailable),
// so that no request waits for a database that is known to be down. A request that finds every
// connection in use waits at most `waitForIdle`, then gets kUnavailable.
//
// Exec runs one statement on a connection held for that statement alone. A pooled connection
// can die unseen while idle (the database restarted, say); a statement that fails because its
// pooled session is gone runs once more on a freshly opened connection, so a restart costs no
// request an error. Callers use Exec only for statements that may run twice: ones that change
// nothing, or whose second run finds the first's work (see postgres_store.cpp).
//
// Thread-safe. Leases must not outlive the pool; Acquire and a lease's end may block briefly
// (never on the network, apart from the connection Acquire opens), so call them on a storage
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/store/postgres/pg_connection.hpp"

namespace korvel::server {

struct PgPoolOptions {
  std::size_t maxConnections = 24;
  std::size_t maxIdle = 8;
  std::chrono::milliseconds waitForIdle{2000};
  std::chrono::milliseconds minBackoff{100};
  std::chrono::milliseconds maxBackoff{5000};
};

class PgPool;

// One connection lent out. Given back when the lease ends: kept for reuse if it is healthy and
// outside a transaction, closed otherwise.
class PgLease {
 public:
  PgLease(PgPool& pool, PgConnectionPtr connection, bool reused)
      : pool_(&pool), connection_(std::move(connection)), reused_(reused) {}
  PgLease(PgLease&& other) noexcept = default;
  PgLease& operator=(PgLease&& other) noexcept;
  ~PgLease();

  PGconn* get() const { return connection_.get(); }
  // Taken from the idle ones rather than opened for this lease.
  bool reused() const { return reused_; }

 private:
  void GiveBack();

  PgPool* pool_;
  PgConnectionPtr connection_;
  bool reused_;
};

// Whether Acquire may lend an idle connection or must open a new one.
enum class PgFresh { kNo, kYes };

class PgPool {
 public:
  PgPool(std::string uri, PgPoolOptions options = {});
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  StorageResult<PgLease> Acquire(PgFresh fresh = PgFresh::kNo);

  // Runs one statement (see above). When `firstFailure` is given, it receives the failure that
  // made the statement run a second time, if it did.
  StorageResult<PgResult> Exec(const char* sql, std::span<const PgParam> params,
                               std::string_view what,
                               std::optional<StorageError>* firstFailure = nullptr);

 private:
  friend class PgLease;
  void Release(PgConnectionPtr connection);
  // Opens a connection (and migrates once); updates the back-off.
  StorageResult<PgLease> Open();

  const std::string uri_;
  const PgPoolOptions options_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<PgConnectionPtr> idle_;
  std::size_t open_ = 0;  // lent out, being opened, or idle
  bool migrated_ = false;
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds backoff_{0};
  StorageError lastFailure_;
};

}  // namespace korvel::server
