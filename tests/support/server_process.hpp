// A real `korvel server` in its own temporary directory on a free loopback port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {

struct ServerSettings {
  std::int64_t maxFileSize = 10485760;
  std::string retention = "24h";
  std::string storage = "uploads";                       // relative to the server's directory
  std::vector<std::pair<std::string, std::string>> env;  // e.g. KORVEL_SWEEP_INTERVAL
  // When set, written as korvel.json instead of the settings above, with every "@PORT@"
  // replaced by the chosen port (leave it out to test a server that listens elsewhere).
  std::optional<std::string> rawConfig;
};

class ServerProcess {
 public:
  // Starts `binary server -config korvel.json` in a fresh directory and waits until it accepts
  // connections; fails the test if it does not come up.
  ServerProcess(const std::string& binary, ServerSettings settings = {});

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path storage() const { return dir_.path() / settings_.storage; }
  ChildProcess& process() { return *process_; }
  // Names of the files in the storage directory, sorted.
  std::vector<std::string> StoredDrops() const;

 private:
  TempDir dir_;
  ServerSettings settings_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace korvel::testing
