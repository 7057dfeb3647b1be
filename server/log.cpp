#include "server/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace korvel::server {

Logger::Logger(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {}

void Logger::Log(std::string_view message) const {
  const std::time_t now = clock_ ? clock_() : std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) local = std::tm{};

  char prefix[64];
  const int prefixLength =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

  std::string line;
  line.reserve(sizeof prefix + message.size() + 1);
  line.append(prefix, prefixLength > 0 ? static_cast<std::size_t>(prefixLength) : 0);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  // One write per line keeps concurrent lines whole; loop only for the rare short write.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken log
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace korvel::server
