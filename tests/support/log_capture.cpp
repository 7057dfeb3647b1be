/*
 * Owns an append-only descriptor for a logger and reads the file back by path, so reading does not
 * move the writer's position. Lines and Messages both go through Split, which relies on each line
 * starting with the fixed-length prefix.
 */
#include "tests/support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace korvel::testing {

namespace {
constexpr std::size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "
}  // namespace

LogCapture::LogCapture()
    : fd_(::open(path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
  EXPECT_GE(fd_, 0) << "cannot open " << path();
}

LogCapture::~LogCapture() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LogCapture::Text() const { return ReadFile(path()); }

// Each line as written, its prefix cut off; a last line without its newline stays without one.
std::vector<std::string> LogCapture::Split(bool keepNewlines) const {
  std::vector<std::string> lines;
  const std::string raw = Text();
  for (std::size_t start = 0; start < raw.size();) {
    // Without a further newline find gives npos, which min turns into the end of the text.
    const std::size_t end = std::min(raw.find('\n', start), raw.size());
    // Takes the newline in only where there is one.
    const std::size_t until = keepNewlines && end < raw.size() ? end + 1 : end;
    lines.push_back(raw.substr(start + kPrefix, until - start - kPrefix));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LogCapture::Lines() const { return Split(false); }

std::string LogCapture::Messages() const {
  std::string out;
  for (const std::string& line : Split(true)) out += line;
  return out;
}

}  // namespace korvel::testing
