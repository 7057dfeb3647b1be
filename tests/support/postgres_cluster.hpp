// A private PostgreSQL 15 server for tests: a fresh cluster in a temporary directory, listening
// on a free loopback port only, trusting local connections, stopped and removed at the end.
//
// Built from Debian's packages (/usr/lib/postgresql/15/bin). The server refuses to run as root,
// so under root the cluster belongs to the unprivileged user "nobody" and its programs run
// through runuser; otherwise they run as the test's own user. Fsync is off: a killed server
// keeps what the kernel holds, which is all the tests ask of it.
//
// Failures to set up, start or stop fail the current test. Not thread-safe: one test thread
// drives a cluster; the servers under test connect to it from anywhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace korvel::testing {

class PostgresCluster {
 public:
  PostgresCluster();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  std::uint16_t port() const { return port_; }
  // A connection URI for `database` as the cluster's superuser "korvel".
  std::string Uri(const std::string& database = "postgres") const;
  // Creates an empty database and returns its URI.
  std::string CreateDatabase(const std::string& name);

  // Starts the server (again) on the same port; true once it accepts connections.
  bool Start();
  // Stops it, disconnecting every client ("fast" shutdown).
  bool Stop();
  // Kills the postmaster with SIGKILL and waits until it is gone (its backends follow).
  void Kill();

  // Runs `sql` through psql on `database`; its output, rows one per line, fields split by '|'.
  std::string Query(const std::string& sql, const std::string& database = "postgres") const;

  // What the server wrote to its log.
  std::string Log() const;

 private:
  // Runs a program of the server's bin directory as the cluster's owner; true on status 0.
  bool RunAsOwner(std::vector<std::string> argv) const;
  bool StartOnce();
  pid_t PostmasterPid() const;

  TempDir dir_;
  std::filesystem::path data_;
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace korvel::testing
