#include "server/core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include "base/file_descriptor.hpp"

namespace korvel::server {
namespace {

// The "YYYY/MM/DD HH:MM:SS " prefix of the last second this thread logged in: a busy server
// logs many lines a second, and local time conversion is most of a line's own cost.
class PrefixCache {
 public:
  std::string_view For(std::time_t when) {
    if (length_ == 0 || when != second_) {
      format(when);
    }
    return {text_.data(), length_};
  }

 private:
  void format(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) local = std::tm{};
    const int length = std::snprintf(text_.data(), text_.size(), "%04d/%02d/%02d %02d:%02d:%02d ",
                                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                     local.tm_hour, local.tm_min, local.tm_sec);
    second_ = when;
    length_ = length > 0 ? std::min(static_cast<std::size_t>(length), text_.size() - 1) : 0;
  }

  std::time_t second_ = 0;
  std::array<char, 64> text_{};
  std::size_t length_ = 0;
};

}  // namespace

Logger::Logger(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {}

void Logger::Log(std::string_view message) const {
  thread_local PrefixCache prefixes;
  const std::string_view prefix = prefixes.For(clock_ ? clock_() : std::time(nullptr));
  const bool addNewline = !message.ends_with('\n');
  const std::size_t length = prefix.size() + message.size() + (addNewline ? 1 : 0);

  // Lines of ordinary length are put together on the stack.
  std::array<char, 512> small;
  std::string large;
  char* line = small.data();
  if (length > small.size()) {
    large.resize(length);
    line = large.data();
  }
  prefix.copy(line, prefix.size());
  message.copy(line + prefix.size(), message.size());
  if (addNewline) line[length - 1] = '\n';
  // One write per line keeps concurrent lines whole; more only for the rare short write. A
  // failure has nowhere left to be reported.
  static_cast<void>(base::WriteAll(fd_, std::as_bytes(std::span(line, length))));
}

}  // namespace korvel::server
