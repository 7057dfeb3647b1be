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

void Say(int fd, std::string_view text) {
  static_cast<void>(base::WriteAll(fd, std::as_bytes(std::span(text.data(), text.size()))));
}

// Reads the answer a key at a time. The terminal's own line editing and signals are off, so that
// Ctrl-C ends the question here, with the terminal's settings put back, instead of killing the
// process with echo still off.
std::optional<std::string> ReadAnswer(const NextKey& nextKey) {
  std::string answer;
  while (answer.size() < kLongestAnswer) {
    const auto key = nextKey();
    if (!key) return std::nullopt;
    const char c = *key;
    if (c == '\n' || c == '\r') return answer;
    if (c == kInterrupt || (c == kEndOfFile && answer.empty())) return std::nullopt;
    if (IsErase(c)) {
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
  return AskHiddenWith(prompt, ReadAnswer);
}

std::optional<std::string> AskHiddenWith(
    std::string_view prompt,
    const std::function<std::optional<std::string>(const NextKey&)>& answerFrom) {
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
  const NextKey nextKey = [fd = tty.Get()]() -> std::optional<char> {
    std::byte key{};
    const auto got = base::ReadSome(fd, std::span(&key, 1));
    if (!got || *got == 0) return std::nullopt;
    return static_cast<char>(key);
  };
  auto answer = answerFrom(nextKey);
  ::tcsetattr(tty.Get(), TCSAFLUSH, &saved);
  Say(tty.Get(), "\n");  // the line end the user typed was not shown
  return answer;
}

}  // namespace korvel::cli
