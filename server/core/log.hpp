// The server's line log: "YYYY/MM/DD HH:MM:SS message\n" in local time, one write(2) per line
// so that lines from concurrent connections never interleave. A message that already ends in a
// newline gets no second one. Write failures are ignored: there is nowhere to report them.
// Thread-safe, provided the injected clock is.
#pragma once

#include <ctime>
#include <functional>
#include <string_view>

namespace korvel::server {

class Logger {
 public:
  using Clock = std::function<std::time_t()>;

  // Writes to `fd` (standard error by default); `clock` supplies the time of each line.
  explicit Logger(int fd = 2, Clock clock = {});

  void Log(std::string_view message) const;

 private:
  int fd_;
  Clock clock_;
};

}  // namespace korvel::server
