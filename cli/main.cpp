#include <unistd.h>

#include <iostream>
#include <span>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  const bool outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  return korvel::cli::RunGuarded(
      [args, outIsTerminal] { return korvel::cli::Run(args, std::cout, std::cerr, outIsTerminal); },
      std::cerr);
}
