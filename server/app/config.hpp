// The server's settings and the JSON file that holds them.
//
// LoadConfig: an unreadable file gives the defaults (with a log line); a file that is read
// decodes strictly, absent fields staying empty, and fails when it is not valid JSON, holds a
// value of the wrong type or is over 1 MiB: a server must not start on settings it misread. It
// touches nothing but the file it reads (the storage directory is PrepareStorage's).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/log.hpp"

namespace korvel::server {

struct Config {
  std::string Port;
  std::string StoragePath;
  std::int64_t MaxFileSize = 0;
  std::string Retention;
  std::string HeaderTimeout{};  // duration text
  std::string IdleTimeout{};    // duration text
  std::int64_t MaxConnections = 0;
  std::int64_t MaxConnectionsPerAddress = 0;
  // Flush each drop and the storage directory before answering an upload; absent means on.
  bool DurableWrites = true;
  // Admission of uploads: quotas in bytes (a negative one counts as 0; MaxStorage 0 is no cap),
  // the rate per client address ("60/m"; empty is off), and the proxies whose
  // X-Forwarded-For is believed (addresses and CIDR ranges).
  std::int64_t MinFreeSpace = 268435456;
  std::int64_t MaxStorage = 0;
  std::string UploadRate{};
  std::vector<std::string> TrustedProxies{};
  // PEM files; with both set the port speaks HTTPS only.
  std::string TlsCert{};
  std::string TlsKey{};
  // A libpq connection URI: drops live in that database instead of StoragePath; empty for the
  // directory.
  std::string Database{};
  // Operations: where /metrics is served ("host:port"; empty: nowhere), and how long a stop
  // waits for requests under way (duration text).
  std::string AdminListen{};
  std::string ShutdownTimeout{};
  // The one address to listen on (an IP address or "localhost"); empty: every interface.
  std::string Address{};
};

Config DefaultConfig();

struct DecodedConfig {
  Config config;
  std::string problem;  // empty when the text decoded cleanly
  // Top-level keys that name no setting, as written, in document order.
  std::vector<std::string> unknownKeys{};
};

// Decodes the text of a configuration file (pure, thread-safe; used by LoadConfig and the
// fuzzer). Text that is not one valid JSON object sets no field; keys match the names
// regardless of case, later ones winning; a null or wrong-typed value leaves its field as it
// was; a port may be written as a whole number. Every problem found is named in `problem`.
DecodedConfig DecodeConfig(std::string_view text);

// Reads `path` and decodes it as above, logging "Warning: unknown setting \"<key>\" ignored"
// for each unknown key; a file that cannot be read gives DefaultConfig() and logs "Config file
// not found, using defaults.". Fails with "Config file invalid: <problem>" when decoding found a
// problem, and with "Config file invalid: the file is larger than 1 MiB" (read no further).
std::expected<Config, std::string> LoadConfig(const std::string& path, const Logger& log);

}  // namespace korvel::server
