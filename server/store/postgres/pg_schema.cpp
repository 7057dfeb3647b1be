/*
 * Brings a database's tables up to the newest schema version by running the migrations it has not
 * recorded yet. Migrate opens the transaction and Apply works inside it: it takes the lock, reads
 * the highest recorded version, runs each later migration and commits. A migration and the row
 * recording it commit together, so an interrupted run leaves the recorded version matching the
 * tables.
 */
#include "server/store/postgres/pg_schema.hpp"

#include <array>
#include <string>

#include "server/store/postgres/pg_connection.hpp"

namespace korvel::server {
namespace {

// Any constant would do; every korvel server uses this one ("korvel" in ASCII).
constexpr const char* kLockMigrations = "SELECT pg_advisory_xact_lock(118074668754284)";

constexpr const char* kSchemaTable =
    "CREATE TABLE IF NOT EXISTS korvel_schema ("
    " version integer PRIMARY KEY,"
    " applied timestamptz NOT NULL DEFAULT now())";

// Index i holds version i + 1. Append only: a released migration never changes.
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    "CREATE TABLE korvel_drops ("
    " id text PRIMARY KEY,"
    " state text NOT NULL CHECK (state IN ('stored', 'claimed')),"
    " size bigint NOT NULL CHECK (size >= 0),"
    " created timestamptz NOT NULL,"
    " claimed timestamptz,"
    " claim_hash text NOT NULL DEFAULT '');"
    "CREATE INDEX korvel_drops_created ON korvel_drops (created) WHERE state = 'stored';"
    "CREATE INDEX korvel_drops_claimed ON korvel_drops (claimed) WHERE state = 'claimed';"
    "CREATE TABLE korvel_chunks ("
    " drop_id text NOT NULL REFERENCES korvel_drops (id) ON DELETE CASCADE,"
    " seq integer NOT NULL,"
    " data bytea NOT NULL,"
    " PRIMARY KEY (drop_id, seq));"
    // Sealed bytes do not compress: keep them out of line without trying.
    "ALTER TABLE korvel_chunks ALTER COLUMN data SET STORAGE EXTERNAL",

    "ALTER TABLE korvel_drops DROP CONSTRAINT korvel_drops_state_check;"
    "ALTER TABLE korvel_drops ADD CONSTRAINT korvel_drops_state_check"
    " CHECK (state IN ('staging', 'stored', 'claimed'));"
    "CREATE INDEX korvel_drops_staging ON korvel_drops (created) WHERE state = 'staging'",

    "ALTER TABLE korvel_drops ADD COLUMN revoke_hash text NOT NULL DEFAULT '';"
    "ALTER TABLE korvel_drops ADD COLUMN expires timestamptz;"
    "CREATE INDEX korvel_drops_expires ON korvel_drops (expires)"
    " WHERE state = 'stored' AND expires IS NOT NULL",
};

StorageResult<void> Apply(PGconn* connection) {
  // Must come before the version is read: at PostgreSQL's default isolation level, a server that
  // waited here then sees what the previous holder committed instead of applying it again.
  if (auto done = PgRun(connection, kLockMigrations, "lock the schema"); !done) return done;
  if (auto done = PgRun(connection, kSchemaTable, "create the schema table"); !done) return done;
  // An empty table counts as version 0. The cast matters because Int64 accepts only eight-byte
  // fields, and version is a four-byte integer.
  const auto current =
      PgExec(connection, "SELECT coalesce(max(version), 0)::bigint FROM korvel_schema", {},
             "read the schema version");
  if (!current) return std::unexpected(current.error());
  const auto applied = current->Int64(0, 0);
  if (!applied) return std::unexpected(applied.error());
  // At recorded version 1 this runs kMigrations[1] and records 2, then kMigrations[2] and records
  // 3.
  for (auto version = *applied + 1; version <= kSchemaVersion; ++version) {
    const std::string what = "migrate the schema to version " + std::to_string(version);
    if (auto done = PgRun(connection, kMigrations[version - 1], what); !done) return done;
    // PgParam only views its text, so the string needs a name that lives until PgExec returns.
    const std::string text = std::to_string(version);
    const PgParam params[] = {{text}};
    if (auto done = PgExec(connection, "INSERT INTO korvel_schema (version) VALUES ($1::integer)",
                           params, what);
        !done) {
      return std::unexpected(done.error());
    }
  }
  // Ending the transaction also releases the advisory lock, letting the next waiting server go on.
  return PgRun(connection, "COMMIT", "commit the schema");
}

}  // namespace

StorageResult<void> Migrate(PGconn* connection) {
  if (auto begun = PgRun(connection, "BEGIN", "begin the schema migration"); !begun) return begun;
  auto applied = Apply(connection);
  // The rollback's own outcome is dropped so that the caller gets the failure that caused it; on a
  // lost connection it fails as well, and the server ends the transaction itself.
  if (!applied) (void)PgRun(connection, "ROLLBACK", "roll back the schema migration");
  return applied;
}

}  // namespace korvel::server
