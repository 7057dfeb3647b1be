// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes out of scope; plus small whole-file helpers for tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, for brevity in tests.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; fails the current test (and returns "") when it cannot.
std::string ReadFile(const std::filesystem::path& path);

// Writes `contents` to `path`, creating or truncating it; fails the current test on error.
void WriteFile(const std::filesystem::path& path, std::string_view contents);

// The names of the entries of `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> ListDir(const std::filesystem::path& dir);

}  // namespace korvel::testing
