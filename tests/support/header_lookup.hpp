// Looking up one header of an answer: a parsed raw answer (names lower-cased) or a response
// record of the server (names as set). Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvel::testing {

// The value of the first header of `message` named exactly `name`, or "" when there is none.
// `message.headers` is a map or a list of name/value pairs.
template <typename Message>
std::string HeaderOf(const Message& message, std::string_view name) {
  for (const auto& [key, value] : message.headers) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace korvel::testing
