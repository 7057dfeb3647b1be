// The server's settings and the JSON file that holds them.
//
// LoadConfig never fails: an unreadable file gives the defaults (with a log line); a file that
// is read decodes strictly, leaving absent or wrong-typed fields empty (with a log line naming
// the problem); a file over 1 MiB sets nothing. It touches nothing but the file it reads (the
// storage directory is PrepareStorage's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/log.hpp"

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
};

Config DefaultConfig();

struct DecodedConfig {
  Config config;
  std::string problem;  // empty when the text decoded cleanly
};

// Decodes the text of a configuration file (pure, thread-safe; used by LoadConfig and the
// fuzzer). Text that is not one valid JSON object sets no field; keys match the names
// regardless of case, later ones winning; a null or wrong-typed value leaves its field as it
// was. Every problem found is named in `problem`.
DecodedConfig DecodeConfig(std::string_view text);

// Reads `path` and decodes it as above, logging "Config file invalid: <problem>" when there is
// a problem; a file that cannot be read gives DefaultConfig() and "Config file not found, using
// defaults.". A file over 1 MiB is read no further than that and gives an empty Config, with
// "Config file invalid: " and the reason.
Config LoadConfig(const std::string& path, const Logger& log);

}  // namespace korvel::server
