// Where `get` takes the server, the drop ID and the key from: the options, a link given as the
// argument after them (any other argument there is ignored, as before), the first line of standard
// input ("-key -"), the KORVEL_KEY variable, or a link typed at a prompt. The sources are handed in
// by the front end; nothing here reads the environment or a terminal itself.
//
// Standard input is read with a limit: a key or a link is short, and whatever is fed to "-key -"
// must not make the client read on without end.
//
// Precedence of the key: "-key" (its value, or for "-" the line read), then the link's
// fragment, then KORVEL_KEY. A link read from any source also gives the host and the ID; one
// without a key, where no other source gives one, is refused as such.
// Failures are the message line to print. Thread-safe as far as the sources are.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "cli/flags.hpp"

namespace korvel::cli {

// The most "-key -" reads of standard input: its first line must end within these bytes.
inline constexpr std::size_t kLongestKeyLine = 4096;

// The first line of `in` (see KeySources::readLine), reading no more than kLongestKeyLine bytes.
std::expected<std::optional<std::string>, std::string> ReadKeyLine(std::istream& in);

struct KeySources {
  // The first line of standard input without its line end; nothing at its end; the message for
  // a line that does not end within kLongestKeyLine bytes.
  std::function<std::expected<std::optional<std::string>, std::string>()> readLine;
  std::optional<std::string> keyVariable;  // KORVEL_KEY, when set
  // Asks for a link on the terminal with echo off; null when standard input is no terminal.
  std::function<std::optional<std::string>()> promptLink;
};

struct GetTarget {
  std::string host;
  std::string id;
  std::string key;
};

// `noArguments`: nothing at all followed the subcommand name, which alone allows the prompt.
// Without `needsKey` a target without a key is fine (its key is then empty).
std::expected<GetTarget, std::string> ResolveGetTarget(const ParsedOptions& options,
                                                       bool noArguments, const KeySources& sources,
                                                       bool needsKey = true);

}  // namespace korvel::cli
