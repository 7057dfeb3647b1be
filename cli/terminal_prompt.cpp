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

}  // namespace

std::optional<std::string> AskHidden(std::string_view prompt) {
  base::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios saved{};
  if (!tty.IsOpen() || ::tcgetattr(tty.Get(), &saved) != 0) {
    return std::nullopt;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line end still shows, so the next output starts a new line
  if (::tcsetattr(tty.Get(), TCSAFLUSH, &quiet) != 0) {
    return std::nullopt;
  }
  Say(tty.Get(), prompt);
  std::string answer;
  bool ended = false;
  while (!ended && answer.size() < kLongestAnswer) {
    std::byte c{};
    const auto got = base::ReadSome(tty.Get(), std::span(&c, 1));
    if (!got || *got == 0) break;
    ended = static_cast<char>(c) == '\n';
    if (!ended) answer += static_cast<char>(c);
  }
  ::tcsetattr(tty.Get(), TCSAFLUSH, &saved);
  if (!ended && answer.empty()) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace korvel::cli
