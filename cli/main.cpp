#include <iostream>
#include <span>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  return korvel::cli::Run(std::span<char*>(argv, static_cast<std::size_t>(argc)), std::cout,
                          std::cerr);
}
