/*
 * Turns an argument list into option values, from left to right, as a table of options directs.
 * ParseOptions first gives every option its default, then splits each argument into name and
 * inline value, finds its entry with Find and lets TakeValue fetch the value, possibly from the
 * next argument. Errors leave through Reject, which returns none of the values parsed so far. The
 * accessors of ParsedOptions share Lookup, which throws for a name it does not find.
 */
#include "cli/flags.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <stdexcept>

namespace korvel::cli {
namespace {

// The pointer refers into `set.options` and holds only while that vector is unchanged. Names match
// exactly, case included.
const OptionSpec* Find(const OptionSet& set, std::string_view name) {
  auto it = std::find_if(set.options.begin(), set.options.end(),
                         [&](const OptionSpec& option) { return option.name == name; });
  return it == set.options.end() ? nullptr : &*it;
}

// The default in double quotes, with quotes and backslashes escaped.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The result has empty maps, so a caller must look at `status` before reading an option; every
// lookup in it throws.
ParsedOptions Reject(const OptionSet& set, const std::string& line, std::ostream& err) {
  err << line << '\n';
  PrintUsage(set, err);
  return ParsedOptions{
      .status = ParseStatus::kRejected, .values = {}, .arguments = {}, .repeated = {}};
}

// A switch's value from "-name=value": the words the usual parsers accept, or nothing.
std::optional<std::string> SwitchValue(std::string_view text) {
  if (text == "true" || text == "1") return "true";
  // Off is stored as the empty string, the same as a switch that was never given, so "-text
  // -text=false" ends up off.
  if (text == "false" || text == "0") return "";
  return std::nullopt;
}

// The value an option was given, from "=value" or else (for all but a switch) the next argument,
// which is then consumed; the error line when it has none or a switch's value is no truth value.
std::expected<std::string, std::string> TakeValue(const OptionSpec& option,
                                                  std::optional<std::string_view> inlineValue,
                                                  std::span<const std::string>& args) {
  if (option.kind == OptionKind::kSwitch) {
    if (!inlineValue) return "true";
    if (auto on = SwitchValue(*inlineValue)) return *on;
    return std::unexpected("invalid boolean value " + Quoted(*inlineValue) + " for -" +
                           option.name);
  }
  // An inline value counts even when empty: "-id=" yields "" and leaves the next argument alone.
  if (inlineValue) return std::string(*inlineValue);
  if (args.empty()) return std::unexpected("flag needs an argument: -" + option.name);
  std::string value = args.front();
  args = args.subspan(1);
  return value;
}

// The maps compare with std::less<>, so a string_view is looked up without building a string. The
// reference returned lives as long as the map entry.
template <typename Map>
const auto& Lookup(const Map& map, std::string_view name) {
  const auto it = map.find(name);
  if (it == map.end()) {
    throw std::out_of_range("no option -" + std::string(name));
  }
  return it->second;
}

}  // namespace

const std::string& ParsedOptions::operator[](std::string_view name) const {
  return Lookup(values, name);
}

bool ParsedOptions::IsOn(std::string_view name) const { return Lookup(values, name) == "true"; }

// `repeated` has entries for repeatable options only, so asking for any other option throws even
// if the set defines it.
const std::vector<std::string>& ParsedOptions::All(std::string_view name) const {
  return Lookup(repeated, name);
}

ParsedOptions ParseOptions(const OptionSet& set, std::span<const std::string> args,
                           std::ostream& err) {
  ParsedOptions parsed;
  for (const OptionSpec& option : set.options) {
    // Seeding every name here is what lets the code below dereference find() unchecked once Find
    // has returned an option.
    parsed.values[option.name] = option.defaultValue;
    if (option.kind == OptionKind::kRepeated) parsed.repeated[option.name] = {};
  }

  while (!args.empty()) {
    const std::string& arg = args.front();
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      args = args.subspan(1);
      break;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Reject(set, "bad flag syntax: " + arg, err);
    }
    // Must come before TakeValue, which takes the front of `args` as the value. `arg` and `name`
    // refer to the string itself, not to the span, and stay valid.
    args = args.subspan(1);

    std::optional<std::string_view> inlineValue;
    // The first "=" splits, so "-key=x=y" gives the name "key" and the value "x=y".
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* option = Find(set, name);
    if (option == nullptr) {
      // Reached only when the set lacks the name, so a set may define its own "h" or "help".
      if (name == "h" || name == "help") {
        PrintUsage(set, err);
        return ParsedOptions{
            .status = ParseStatus::kHelp, .values = {}, .arguments = {}, .repeated = {}};
      }
      return Reject(set, "flag provided but not defined: -" + std::string(name), err);
    }
    auto value = TakeValue(*option, inlineValue, args);
    if (!value) return Reject(set, value.error(), err);
    // The list takes its copy before the next statement moves the value away. After "-file a -file
    // b" the list holds both and `values` holds "b".
    if (option->kind == OptionKind::kRepeated) parsed.repeated.find(name)->second.push_back(*value);
    parsed.values.find(name)->second = std::move(*value);
  }
  parsed.arguments.assign(args.begin(), args.end());
  return parsed;
}

void PrintUsage(const OptionSet& set, std::ostream& err) {
  // Pointers are sorted so that the caller's set keeps its own order.
  std::vector<const OptionSpec*> sorted;
  for (const OptionSpec& option : set.options) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });

  err << "Usage of " << set.name << ":\n";
  for (const OptionSpec* option : sorted) {
    err << "  -" << option->name << (option->kind == OptionKind::kSwitch ? "" : " string")
        << "\n    \t" << option->help;
    if (!option->defaultValue.empty()) err << " (default " << Quoted(option->defaultValue) << ")";
    err << '\n';
  }
}

}  // namespace korvel::cli
