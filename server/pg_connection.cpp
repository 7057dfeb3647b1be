#include "server/pg_connection.hpp"

#include <poll.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace korvel::server {
namespace {

// How long one statement may run, and how long a connection may take to open or to be
// acknowledged by a peer that went silent: a request never waits on the database for longer.
constexpr const char* kStatementTimeout = "SET statement_timeout = '10s'";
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

}  // namespace

std::int64_t PgResult::Int64(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number = (number << 8) | static_cast<unsigned char>(value[i]);
  return static_cast<std::int64_t>(number);
}

std::string_view PgResult::Bytes(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

StorageResult<PgConnectionPtr> PgConnect(const std::string& uri) {
  // The URI comes last so that its own settings override these defaults.
  const std::array<const char*, 8> keys = {
      "connect_timeout",  "tcp_user_timeout", "keepalives_idle", "keepalives_interval",
      "keepalives_count", "application_name", "dbname",          nullptr};
  const std::array<const char*, 8> values = {
      kConnectTimeoutSeconds, kTcpUserTimeoutMs, "5", "2", "3", "korvel", uri.c_str(), nullptr};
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
  if (auto set = PgRun(connection.get(), kStatementTimeout, "set the statement timeout"); !set) {
    return std::unexpected(std::move(set.error()));
  }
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
    if (param.binary) {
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
  if (::poll(&socket, 1, 0) == 0) return true;
  // Something arrived on an idle connection: a notice, or the server's goodbye before it closed.
  if (PQconsumeInput(connection) == 0) return false;
  return PQstatus(connection) == CONNECTION_OK && PQisBusy(connection) == 0;
}

}  // namespace korvel::server
