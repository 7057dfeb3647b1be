// Child processes for end-to-end tests: run one to completion capturing its output, or start
// one in the background and stop it later by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

struct ProcessOptions {
  std::filesystem::path cwd;  // empty: the test's own working directory
  // Added to (or replacing entries of) the test's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Names removed from the inherited environment (e.g. proxy variables).
  std::vector<std::string> unsetEnv;
  // Standard input's contents; without it, standard input is /dev/null.
  std::optional<std::string> stdinText;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs `argv` to completion (killed after `timeout`, which fails the test).
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// A process started in the background with its output going to files; killed with SIGKILL and
// reaped on destruction if it is still running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int signal);
  // Waits for the process to end (SIGKILL after `timeout`) and returns its status as above.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // What the process has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls standard output (or standard error) until it contains `text`; false on timeout or
  // when the process ends first.
  bool WaitForOutput(const std::string& text, bool fromStderr = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::filesystem::path outDir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The number of open file descriptors of process `pid` (from /proc).
int CountOpenFds(pid_t pid);
// The resident set size of process `pid` in KiB (from /proc).
long ResidentKib(pid_t pid);

}  // namespace korvel::testing
