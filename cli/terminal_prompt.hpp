// Asks a question on the controlling terminal with echo off, for secrets that must not show on
// the screen or land in a scroll-back buffer.
//
// Nothing when there is no terminal or it cannot be set up; the terminal's settings are put
// back before the answer is returned. Not thread-safe: the terminal is one for the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::cli {

// The keys an answer reader acts on.
inline constexpr char kInterrupt = 0x03;  // Ctrl-C
inline constexpr char kEndOfFile = 0x04;  // Ctrl-D
inline constexpr char kKillLine = 0x15;   // Ctrl-U
constexpr bool IsErase(char key) { return key == 0x7f || key == '\b'; }

// Writes `prompt` to the terminal and reads one line, without its line end.
std::optional<std::string> AskHidden(std::string_view prompt);

// Reads the next key typed; nothing at the terminal's end.
using NextKey = std::function<std::optional<char>()>;

// Writes `prompt` to the terminal and lets `answer` read the keys typed, one at a time, with the
// terminal's own line editing and signals off. A line end is written after the answer.
std::optional<std::string> AskHiddenWith(
    std::string_view prompt,
    const std::function<std::optional<std::string>(const NextKey&)>& answer);

}  // namespace korvel::cli
