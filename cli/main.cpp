#include <iostream>
#include <span>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  return korvel::cli::RunGuarded([args] { return korvel::cli::Run(args, std::cout, std::cerr); },
                                 std::cerr);
}
