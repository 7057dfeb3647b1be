// The drop tables in the database and the migrations that create and change them.
//
// Each migration has a version; the versions applied are recorded in korvel_schema, and
// Migrate applies the missing ones in order inside one transaction that first takes a
// transaction-scoped advisory lock, so servers starting at once on one database apply each
// migration exactly once and the others wait, then find nothing to do. A schema newer than this
// program knows is left alone. Fails (kUnavailable or kIo, as pg_connection.hpp says)
// when a statement fails; the transaction is then rolled back whole.
//
// Tables (version 1):
//   korvel_drops   one row per drop: id (the drop ID), state ('stored', or 'claimed' while a
//                  download streams it), size, created, claimed, claim_hash
//   korvel_chunks  its bytes: (drop_id, seq, data), each chunk a bytea of up to 1 MiB, removed
//                  with its drop
// Version 2 adds the state 'staging': an upload of several chunks whose chunks are being
// written, invisible to downloads; its `created` is when it last staged a chunk, until it is
// published.
// Version 3 adds revoke_hash (as claim_hash; '' for none: the drop cannot be revoked) and
// expires, the drop's own expiry (NULL: the retention alone decides).
//
// Not thread-safe on one connection; any number of connections may migrate at once.
#pragma once

#include <libpq-fe.h>

#include "server/store/storage.hpp"

namespace korvel::server {

// The newest schema version this program knows.
inline constexpr int kSchemaVersion = 3;

StorageResult<void> Migrate(PGconn* connection);

}  // namespace korvel::server
