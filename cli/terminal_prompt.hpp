// Asks a question on the controlling terminal with echo off, for secrets that must not show on
// the screen or land in a scroll-back buffer.
//
// Nothing when there is no terminal or it cannot be set up; the terminal's settings are put
// back before the answer is returned. Not thread-safe: the terminal is one for the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::cli {

// Writes `prompt` to the terminal and reads one line, without its line end.
std::optional<std::string> AskHidden(std::string_view prompt);

}  // namespace korvel::cli
