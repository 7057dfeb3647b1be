/*
 * Breaks the moment down in local time, or in UTC if that fails, and formats the result; "?" is
 * returned when both conversions fail.
 */
#include "client/local_time.hpp"

#include <ctime>

namespace korvel::client {

std::string LocalTimeText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  if (::localtime_r(&seconds, &parts) == nullptr && ::gmtime_r(&seconds, &parts) == nullptr) {
    return "?";
  }
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts);
  return std::string(text, length);
}

}  // namespace korvel::client
