/*
 * Runs the front end inside the test process and compares exit status and both output streams with
 * fixed expectations. RunWith turns a list of strings into the argument array Run takes and
 * returns what came out as an Outcome, which the table-driven cases check. RunGuarded is tested
 * apart, with small lambdas in place of a command.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exit_status.hpp"

namespace korvel::cli {
namespace {

// Compared as a whole, so any change to the help text, spacing included, has to be made here too.
const char kHelp[] =
    "Korvel - Zero Knowledge Dead Drop\n"
    "Usage:\n"
    "  korvel server [-config path/to/korvel.json]\n"
    "  korvel send -file <path> [-file <path>...] [-expire <duration>] [-host http://...]\n"
    "  korvel send -text [-expire <duration>] [-host http://...]\n"
    "  korvel get -id <ID> -key <KEY> [-host http://...]\n"
    "  korvel revoke <LINK> | -id <ID> -key <KEY> [-host http://...]\n"
    "  korvel status <LINK> | -id <ID> [-host http://...]\n";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The program name goes in before the pointers are collected, because an insertion can move the
// strings and leave earlier pointers dangling. The key sources and the secret reader keep their
// defaults, so these cases have no prompt and no input to read.
Outcome RunWith(std::vector<std::string> args) {
  args.insert(args.begin(), "korvel");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  std::ostringstream out, err;
  int status = Run(argv, out, err);
  return {status, out.str(), err.str()};
}

// Matching is exact and case-sensitive: "ge" is no short form of "get". Even "--help" ends with
// the failure status, though its text goes to `out`.
TEST(RunTest, AnythingButAnExactSubcommandNamePrintsHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"Server"}, {"SEND"}, {"ge"}, {"-h"}, {"--help"}, {"help"}, {""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome outcome = RunWith(args);
    EXPECT_EQ(outcome.status, base::kExitFailure);
    EXPECT_EQ(outcome.out, kHelp);
    EXPECT_EQ(outcome.err, "");
  }
}

// Two kinds of failure are kept apart: a missing option is reported on `out` with kExitFailure, a
// rejected or conflicting one on `err` with kExitUsage and the usage text.
TEST(RunTest, RequiredOptionsAreCheckedAfterParsing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errStart;
  };
  const Case cases[] = {
      {{"send"}, base::kExitFailure, "Error: -file or -text is required\n", ""},
      {{"send", "-file="}, base::kExitFailure, "Error: -file or -text is required\n", ""},
      // Options after the first non-option are not parsed.
      {{"send", "notes.txt", "-file", "x"},
       base::kExitFailure,
       "Error: -file or -text is required\n",
       ""},
      {{"get", "-id", "x"}, base::kExitFailure, "Error: -id and -key are required\n", ""},
      {{"get", "-key", "k"}, base::kExitFailure, "Error: -id and -key are required\n", ""},
      {{"revoke", "-id", "x"}, base::kExitFailure, "Error: -id and -key are required\n", ""},
      {{"status"}, base::kExitFailure, "Error: -id is required\n", ""},
      {{"send", "-text", "-file", "a"},
       base::kExitUsage,
       "",
       "-text and -file cannot be used together\nUsage of send:\n"},
      {{"send", "-file", "a", "-expire", "0"},
       base::kExitUsage,
       "",
       "invalid value \"0\" for flag -expire: not a positive duration\nUsage of send:\n"},
      // The parser rejects before any required-option check.
      {{"send", "-nope"},
       base::kExitUsage,
       "",
       "flag provided but not defined: -nope\nUsage of send:\n"},
      {{"server", "-config"},
       base::kExitUsage,
       "",
       "flag needs an argument: -config\nUsage of server:\n"},
      {{"get", "-help"}, base::kExitSuccess, "", "Usage of get:\n"},
      {{"server", "--h"}, base::kExitSuccess, "", "Usage of server:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome outcome = RunWith(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    // Only the beginning is compared, so a row need not spell out the option list; an empty
    // errStart puts no condition on `err`.
    EXPECT_EQ(outcome.err.substr(0, c.errStart.size()), c.errStart);
  }
}

// Whatever escapes a command still ends the process with a status and one line saying why.
TEST(RunGuardedTest, AnExceptionFromACommandIsOneLineAndStatusTwo) {
  struct Case {
    const char* name;
    std::function<int()> command;
    int status;
    std::string err;
  };
  // The lambdas that only throw need `-> int`: their return type would otherwise be deduced as
  // void, which does not convert to std::function<int()>.
  const Case cases[] = {
      {"returns", [] { return 7; }, 7, ""},
      {"standard exception", []() -> int { throw std::runtime_error("disk on fire"); },
       base::kExitUsage, "Internal error: disk on fire\n"},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, base::kExitUsage,
       "Internal error: std::bad_alloc\n"},
      {"anything else", []() -> int { throw 42; }, base::kExitUsage,
       "Internal error: unknown exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    EXPECT_EQ(RunGuarded(c.command, err), c.status);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace korvel::cli
