#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <span>
#include <string>

#include "cli/cli.hpp"
#include "cli/terminal_prompt.hpp"

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  const bool outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  // The environment is read here and nowhere below.
  korvel::cli::KeySources keys;
  keys.readLine = [] { return korvel::cli::ReadKeyLine(std::cin); };
  if (const char* key = std::getenv("KORVEL_KEY"); key != nullptr) keys.keyVariable = key;
  if (::isatty(STDIN_FILENO) == 1) {
    keys.promptLink = [] { return korvel::cli::AskHidden("Link (not shown): "); };
  }
  return korvel::cli::RunGuarded(
      [args, outIsTerminal, &keys] {
        return korvel::cli::Run(args, std::cout, std::cerr, outIsTerminal, keys);
      },
      std::cerr);
}
