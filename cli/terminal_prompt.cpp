#include "cli/terminal_prompt.hpp"

#include <fcntl.h>
#include <termios.h>

#include <cstddef>
#include <span>

#include "base/file_descriptor.hpp"

namespace korvel::cli {
namespace {

// A link is about a hundred characters; a line far longer is not one.
constexpr std::size_t kLongestAnswer = 4096;

constexpr char kInterrupt = 0x03;  // Ctrl-C
constexpr char kEndOfFile = 0x04;  // Ctrl-D
constexpr char kKillLine = 0x15;   // Ctrl-U

void Say(int fd, std::string_view text) {
  static_cast<void>(base::WriteAll(fd, std::as_bytes(std::span(text.data(), text.size()))));
}

// Reads the answer a key at a time. The terminal's own line editing and signals are off, so that
// Ctrl-C ends the question here, with the terminal's settings put back, instead of killing the
// process with echo still off.
std::optional<std::string> ReadAnswer(int fd) {
  std::string answer;
  while (answer.size() < kLongestAnswer) {
    std::byte key{};
    const auto got = base::ReadSome(fd, std::span(&key, 1));
    if (!got || *got == 0) return std::nullopt;
    const char c = static_cast<char>(key);
    if (c == '\n' || c == '\r') return answer;
    if (c == kInterrupt || (c == kEndOfFile && answer.empty())) return std::nullopt;
    if (c == 0x7f || c == '\b') {
      if (!answer.empty()) answer.pop_back();
    } else if (c == kKillLine) {
      answer.clear();
    } else {
      answer += c;
    }
  }
  return answer;
}

}  // namespace

std::optional<std::string> AskHidden(std::string_view prompt) {
  base::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios saved{};
  if (!tty.IsOpen() || ::tcgetattr(tty.Get(), &saved) != 0) {
    return std::nullopt;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(tty.Get(), TCSAFLUSH, &quiet) != 0) {
    return std::nullopt;
  }
  Say(tty.Get(), prompt);
  auto answer = ReadAnswer(tty.Get());
  ::tcsetattr(tty.Get(), TCSAFLUSH, &saved);
  Say(tty.Get(), "\n");  // the line end the user typed was not shown
  return answer;
}

}  // namespace korvel::cli
