// A thin owner of one libpq connection and its results: connecting with bounded waits, running
// one statement with bound parameters, and turning libpq's failures into StorageErrors.
//
// Every wait on the database is bounded: connecting by connect_timeout, a statement by the
// session's statement_timeout, a transaction left open by idle_in_transaction_session_timeout,
// and a peer that vanished without a word by tcp_user_timeout and keepalives. Failures that a later
// attempt may not meet (the connection lost, the server shutting down or refusing, a statement
// timed out) are kUnavailable; a unique-key clash is kExists; a full disk kNoSpace; everything else
// kIo. Messages carry libpq's text, which names the host but never the password.
//
// Not thread-safe: a connection belongs to one caller at a time (see pg_pool.hpp).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/store/storage.hpp"

namespace korvel::server {

struct PgConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using PgConnectionPtr = std::unique_ptr<PGconn, PgConnectionCloser>;

struct PgResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};

// A statement's rows, in libpq's binary format.
class PgResult {
 public:
  explicit PgResult(PGresult* result) : result_(result) {}

  int Rows() const { return PQntuples(result_.get()); }
  bool IsNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  // A bigint field; kIo when the field is missing, null or not eight bytes long.
  StorageResult<std::int64_t> Int64(int row, int column) const;
  // A field's bytes; empty for a null or missing one.
  std::string_view Bytes(int row, int column) const;

 private:
  std::unique_ptr<PGresult, PgResultClearer> result_;
};

// A parameter: text unless `binary` (a bytea's raw bytes); SQL's NULL when `null`.
struct PgParam {
  std::string_view value;
  bool binary = false;
  bool null = false;
};

// Opens a session on `uri` (a libpq URI or key=value text; its own settings win over the
// bounds set here, server settings in its `options` too). kUnavailable when that fails.
StorageResult<PgConnectionPtr> PgConnect(const std::string& uri);

// Runs one statement with bound parameters; `what` names it in the error message.
StorageResult<PgResult> PgExec(PGconn* connection, const char* sql, std::span<const PgParam> params,
                               std::string_view what);

// Runs statements without parameters (several may be separated by semicolons).
StorageResult<void> PgRun(PGconn* connection, const char* sql, std::string_view what);

// True when the server has not closed the idle connection meanwhile (checked without waiting).
// Anything that arrived on it unasked counts as closing: a server shutting down says so before
// its goodbye reaches us.
bool PgStillOpen(PGconn* connection);

// True when the connection is gone: a statement that failed on it may have failed for that alone.
bool PgLost(PGconn* connection);

}  // namespace korvel::server
