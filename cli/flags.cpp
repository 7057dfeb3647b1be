#include "cli/flags.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace korvel::cli {
namespace {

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

ParsedOptions Reject(const OptionSet& set, const std::string& line, std::ostream& err) {
  err << line << '\n';
  PrintUsage(set, err);
  return ParsedOptions{.status = ParseStatus::kRejected, .values = {}, .arguments = {}};
}

}  // namespace

const std::string& ParsedOptions::operator[](std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) {
    throw std::out_of_range("no option -" + std::string(name));
  }
  return it->second;
}

ParsedOptions ParseOptions(const OptionSet& set, std::span<const std::string> args,
                           std::ostream& err) {
  ParsedOptions parsed;
  for (const OptionSpec& option : set.options) parsed.values[option.name] = option.defaultValue;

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
    args = args.subspan(1);

    std::optional<std::string_view> inlineValue;
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (Find(set, name) == nullptr) {
      if (name == "h" || name == "help") {
        PrintUsage(set, err);
        return ParsedOptions{.status = ParseStatus::kHelp, .values = {}, .arguments = {}};
      }
      return Reject(set, "flag provided but not defined: -" + std::string(name), err);
    }
    if (!inlineValue) {
      if (args.empty()) return Reject(set, "flag needs an argument: -" + std::string(name), err);
      inlineValue = args.front();
      args = args.subspan(1);
    }
    parsed.values.find(name)->second = std::string(*inlineValue);
  }
  parsed.arguments.assign(args.begin(), args.end());
  return parsed;
}

void PrintUsage(const OptionSet& set, std::ostream& err) {
  std::vector<const OptionSpec*> sorted;
  for (const OptionSpec& option : set.options) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });

  err << "Usage of " << set.name << ":\n";
  for (const OptionSpec* option : sorted) {
    err << "  -" << option->name << " string\n    \t" << option->help;
    if (!option->defaultValue.empty()) err << " (default " << Quoted(option->defaultValue) << ")";
    err << '\n';
  }
}

}  // namespace korvel::cli
