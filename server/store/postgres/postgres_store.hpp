// The database store: drops in PostgreSQL, shared by any number of servers (see
// pg_schema.hpp for the tables). A drop's bytes are kept in chunk rows.
//
// Writing: the writer holds at most one chunk and no connection between statements. A drop
// that fits in one chunk is stored by a single statement at Publish. A larger one is staged: its
// row in state 'staging' with the first chunk when that is full, each further chunk by a
// statement of its own, then one statement publishes it, so a drop exists for readers exactly
// when that has returned, and no transaction ever waits on a sender. An aborted or abandoned
// upload removes what it staged; the sweep removes what a vanished server left staging.
//
// The claim: Take claims with one statement that only one transaction can win and that also
// makes the claim-token check (ClaimCheck::presentedHash): a drop kept in one chunk is deleted
// outright (with its bytes in the answer); a larger one is marked 'claimed', streamed one chunk
// per statement, and deleted when the reader ends. Whole or chunked is decided by the chunks
// stored, never by this server's chunk size, so servers with different chunk sizes share one
// database. A claim check of any other kind sees the record first. A claimed drop is never
// served again, and the sweep removes the rows of one whose reader never got to delete them. A
// drop older than the retention, or past its own expiry, is neither served, revoked nor looked
// at, between sweeps too. A revoke deletes the drop in one statement that makes the revoke-hash
// check, so of a revoke and a claim of one drop exactly one wins.
//
// Times are the server's clock (`clock`), as for the directory store. No ID reaches SQL but
// as a bound parameter, and only drop-ID-shaped names reach it at all.
//
// A database that cannot be reached makes calls fail with kUnavailable within a bounded time
// (see pg_connection.hpp, pg_pool.hpp); they work again once it answers, and a
// pooled connection that died meanwhile costs no call a failure.
// Thread-safe: see storage.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/store/postgres/pg_pool.hpp"
#include "server/store/storage.hpp"

namespace korvel::server {

struct PostgresStoreOptions {
  std::string uri;                       // libpq connection URI or key=value text
  std::chrono::nanoseconds retention{};  // a drop older than this is gone
  std::size_t chunkSize = 1024 * 1024;
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  PgPoolOptions pool{};
};

class PostgresStore final : public DropStore {
 public:
  // Connects lazily: constructing never fails and never waits.
  explicit PostgresStore(PostgresStoreOptions options);

  // Connects and brings the schema up to date now; what the first request would meet.
  StorageResult<void> Prepare() override;

  StorageResult<std::unique_ptr<DropWriter>> Create(std::string_view id,
                                                    const DropAttributes& attributes) override;
  StorageResult<std::unique_ptr<DropReader>> Take(std::string_view id,
                                                  const ClaimCheck& check) override;
  // One statement that deletes the drop when the hash matches, as the claim does.
  StorageResult<void> Revoke(std::string_view id, std::string_view presentedHash) override;
  StorageResult<DropMetadata> Stat(std::string_view id) override;
  // Stat with the drop's first byte, cut from its first chunk by the database: one byte, not a
  // chunk, comes over the network.
  StorageResult<DropMetadata> Peek(std::string_view id) override;
  // Removes stored drops created more than `retention` before `now`, or past their own expiry,
  // in one statement, so that of several servers sweeping at once each drop is reported by
  // exactly one; reported in ascending order of ID. Uploads left staging are removed and reported
  // as unfinished, claimed drops whose reader vanished unreported, both once they have not moved
  // for the retention (and at least an hour).
  StorageResult<void> Sweep(std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds retention, const SweepReport& report) override;

  // The bytes of the stored drops; the database's free space is not known here.
  StorageResult<StorageUsage> Usage(UsageWanted wanted) override;

  PgPool& pool() { return pool_; }
  const PostgresStoreOptions& options() const { return options_; }
  // The oldest creation time a drop may have to be served now, in microseconds since the epoch.
  std::string ServableSince() const;

 private:
  // The stored drop's row by `sql` (KORVEL_RECORD first, then anything), as Stat and Peek read
  // it; kNotFound when there is none.
  StorageResult<PgResult> LookAt(std::string_view id, const char* sql);

  const PostgresStoreOptions options_;
  PgPool pool_;
};

}  // namespace korvel::server
