#include "server/store/postgres/pg_connection.hpp"

#include <poll.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace korvel::server {
namespace {

// How long one statement may run, how long a transaction may sit idle (none waits on a client;
// this ends one that a stuck server left open, with its locks), and how long a connection may
// take to open or to be acknowledged by a peer that went silent: a request never waits on the
// database for longer.
constexpr const char* kSessionSettings =
    "-c statement_timeout=10s -c idle_in_transaction_session_timeout=10s";
constexpr const char* kConnectTimeoutSeconds = "5";
constexpr const char* kTcpUserTimeoutMs = "10000";

std::string Trimmed(const char* text) {
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  // libpq's messages can span lines (DETAIL, HINT); one log line holds the first.
  if (const auto newline = message.find('\n'); newline != std::string::npos) {
    message.resize(newline);
  }
  return message;
}

StorageErrorKind KindOf(PGconn* connection, const PGresult* result) {
  if (PQstatus(connection) != CONNECTION_OK) return StorageErrorKind::kUnavailable;
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr) return StorageErrorKind::kUnavailable;  // no answer came back
  const std::string_view code = state;
  if (code == "23505") return StorageErrorKind::kExists;
  if (code == "53100") return StorageErrorKind::kNoSpace;
  // Connection exceptions, too many connections, shutdown, cancelled by the statement timeout,
  // a read-only standby after a failover.
  if (code.starts_with("08") || code == "53300" || code.starts_with("57") || code == "25006") {
    return StorageErrorKind::kUnavailable;
  }
  return StorageErrorKind::kIo;
}

// The failure of a statement, or nothing when it succeeded.
std::optional<StorageError> Failure(PGconn* connection, const PGresult* result,
                                    std::string_view what) {
  const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
  const char* message =
      result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(connection);
  return StorageError{KindOf(connection, result), std::string(what) + ": " + Trimmed(message)};
}

// The server settings (`options`) that `uri` names itself, or "" (also when it does not parse:
// connecting says why).
std::string UriOptions(const std::string& uri) {
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
      PQconninfoParse(uri.c_str(), nullptr), &PQconninfoFree);
  if (!parsed) return {};
  for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "options" && option->val != nullptr) {
      return option->val;
    }
  }
  return {};
}

}  // namespace

StorageResult<std::int64_t> PgResult::Int64(int row, int column) const {
  const PGresult* result = result_.get();
  const bool present = row >= 0 && row < PQntuples(result) && column >= 0 &&
                       column < PQnfields(result) && PQgetisnull(result, row, column) == 0;
  if (!present || PQgetlength(result, row, column) != 8) {
    return std::unexpected(StorageError{
        StorageErrorKind::kIo, "the database answered no bigint in row " + std::to_string(row) +
                                   ", column " + std::to_string(column)});
  }
  const char* value = PQgetvalue(result, row, column);
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number = (number << 8) | static_cast<unsigned char>(value[i]);
  return static_cast<std::int64_t>(number);
}

std::string_view PgResult::Bytes(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  if (value == nullptr) return {};
  return {value, static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

StorageResult<PgConnectionPtr> PgConnect(const std::string& uri) {
  // The URI comes after these defaults so that its own settings override them; its server
  // settings come after ours in `options`, which the server applies in order.
  const std::string options = kSessionSettings + (" " + UriOptions(uri));
  const std::array<const char*, 9> keys = {"connect_timeout",
                                           "tcp_user_timeout",
                                           "keepalives_idle",
                                           "keepalives_interval",
                                           "keepalives_count",
                                           "application_name",
                                           "dbname",
                                           "options",
                                           nullptr};
  const std::array<const char*, 9> values = {kConnectTimeoutSeconds,
                                             kTcpUserTimeoutMs,
                                             "5",
                                             "2",
                                             "3",
                                             "korvel",
                                             uri.c_str(),
                                             options.c_str(),
                                             nullptr};
  PgConnectionPtr connection(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1));
  if (!connection) {
    return std::unexpected(
        StorageError{StorageErrorKind::kUnavailable, "connect to the database: out of memory"});
  }
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return std::unexpected(
        StorageError{StorageErrorKind::kUnavailable,
                     "connect to the database: " + Trimmed(PQerrorMessage(connection.get()))});
  }
  // Notices (and the goodbye of a server shutting down) would go to standard error unasked.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  return connection;
}

StorageResult<PgResult> PgExec(PGconn* connection, const char* sql, std::span<const PgParam> params,
                               std::string_view what) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  // libpq wants text parameters terminated; binary ones are passed with their length.
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (const PgParam& param : params) {
    if (param.null) {
      values.push_back(nullptr);
    } else if (param.binary) {
      values.push_back(param.value.data());
    } else {
      values.push_back(texts.emplace_back(param.value).c_str());
    }
    lengths.push_back(static_cast<int>(param.value.size()));
    formats.push_back(param.binary ? 1 : 0);
  }
  std::unique_ptr<PGresult, PgResultClearer> result(
      PQexecParams(connection, sql, static_cast<int>(params.size()), nullptr, values.data(),
                   lengths.data(), formats.data(), /*resultFormat=*/1));
  if (auto failed = Failure(connection, result.get(), what)) return std::unexpected(*failed);
  return PgResult(result.release());
}

StorageResult<void> PgRun(PGconn* connection, const char* sql, std::string_view what) {
  const std::unique_ptr<PGresult, PgResultClearer> result(PQexec(connection, sql));
  if (auto failed = Failure(connection, result.get(), what)) return std::unexpected(*failed);
  return {};
}

bool PgStillOpen(PGconn* connection) {
  if (PQstatus(connection) != CONNECTION_OK) return false;
  pollfd socket{.fd = PQsocket(connection), .events = POLLIN, .revents = 0};
  if (socket.fd < 0) return false;
  // Reading what came would take the server's goodbye for a notice and lend out a connection
  // whose end is still on its way: whatever arrived, it is not worth keeping.
  return ::poll(&socket, 1, 0) == 0;
}

bool PgLost(PGconn* connection) { return PQstatus(connection) != CONNECTION_OK; }

}  // namespace korvel::server
