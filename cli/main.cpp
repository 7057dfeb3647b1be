/*
 * Turns the process's arguments, environment and standard streams into the values and callbacks
 * that Run takes. Whether standard input is a terminal decides if the callbacks ask the user or
 * read the stream.
 */
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <span>
#include <string>

#include "cli/cli.hpp"
#include "cli/secret_input.hpp"
#include "cli/terminal_prompt.hpp"
#include "client/send_text.hpp"

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  const bool outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  // The environment is read here and nowhere below.
  korvel::cli::KeySources keys;
  keys.readLine = [] { return korvel::cli::ReadKeyLine(std::cin); };
  // A variable set to an empty text is passed on as such; only an unset one leaves keyVariable
  // without a value.
  if (const char* key = std::getenv("KORVEL_KEY"); key != nullptr) keys.keyVariable = key;
  korvel::cli::SecretReader readSecret = [] {
    return std::optional(korvel::cli::ReadSecret(std::cin, korvel::client::kLongestTextSecret));
  };
  // With piped input promptLink stays unset, so no link is asked for.
  if (::isatty(STDIN_FILENO) == 1) {
    keys.promptLink = [] { return korvel::cli::AskHidden("Link (not shown): "); };
    readSecret = [] {
      return korvel::cli::AskSecret("Secret (not shown): ", korvel::client::kLongestTextSecret);
    };
  }
  return korvel::cli::RunGuarded(
      [args, outIsTerminal, &keys, &readSecret] {
        return korvel::cli::Run(args, std::cout, std::cerr, outIsTerminal, keys, readSecret);
      },
      std::cerr);
}
