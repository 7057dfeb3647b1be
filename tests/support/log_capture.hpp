// A log file in a temporary directory for a Logger to write to and a test to read back. The test
// builds its Logger on fd() (with the clock it needs). Fails the current test when the file
// cannot be opened. Not thread-safe itself; the writes are the Logger's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace korvel::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int fd() const { return fd_; }
  std::filesystem::path path() const { return dir_ / "log"; }
  // Everything written so far, byte for byte.
  std::string Text() const;
  // The logged messages with their "YYYY/MM/DD HH:MM:SS " prefixes cut off, one per line.
  std::vector<std::string> Lines() const;
  // The same messages, each ending in a newline, as one string.
  std::string Messages() const;

 private:
  std::vector<std::string> Split(bool keepNewlines) const;

  TempDir dir_;
  int fd_;
};

}  // namespace korvel::testing
