// The option parser shared by the subcommands. An option set is a table of named options with
// defaults and help texts; parsing follows the conventions users know from "-name value",
// "-name=value" and "--name=value". An option may instead be a switch ("-text", or
// "-text=true"/"-text=false") or repeat ("-file A -file B", every value kept in order).
//
// Parsing never exits: a rejected argument writes its error line and the usage text to `err`
// and returns kRejected; a help request writes the usage text alone and returns kHelp.
#pragma once

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

enum class OptionKind {
  kValue,     // takes a value; the last one given counts
  kSwitch,    // takes none; its value is "true" when given, else the default ("")
  kRepeated,  // takes a value each time it is given; all are kept, in order
};

struct OptionSpec {
  std::string name;  // without dashes
  std::string defaultValue;
  std::string help;
  OptionKind kind = OptionKind::kValue;
};

struct OptionSet {
  std::string name;  // shown in the usage text
  std::vector<OptionSpec> options;
};

enum class ParseStatus { kOk, kHelp, kRejected };

struct ParsedOptions {
  ParseStatus status = ParseStatus::kOk;
  std::map<std::string, std::string, std::less<>> values;  // every option, defaulted if absent
  std::vector<std::string> arguments;  // what follows the options ("--" itself dropped)
  // Every value each repeatable option was given, in order; empty when it was not given.
  std::map<std::string, std::vector<std::string>, std::less<>> repeated;

  // The value of an option of the set (for a repeatable one, the last given); a name the set
  // does not define is a programming error and throws std::out_of_range, as do the two below.
  const std::string& operator[](std::string_view name) const;
  // Whether a switch was turned on.
  bool IsOn(std::string_view name) const;
  // Every value a repeatable option was given, in order.
  const std::vector<std::string>& All(std::string_view name) const;
};

// Parses `args` (the arguments after the subcommand name). Options end at the first argument
// that is not one ("-" and "" included) or after "--"; what follows is kept in `arguments`.
ParsedOptions ParseOptions(const OptionSet& set, std::span<const std::string> args,
                           std::ostream& err);

// Writes "Usage of NAME:" and two lines per option, in byte order of the option names; a switch
// shows no value type.
void PrintUsage(const OptionSet& set, std::ostream& err);

}  // namespace korvel::cli
