// The command-line front end: picks the subcommand from the first argument, parses its options
// and hands over to Start, Send or Get.
#pragma once

#include <ostream>
#include <span>

namespace korvel::cli {

// `args` are the process arguments, the program name first. Returns the process exit status.
int Run(std::span<char*> args, std::ostream& out, std::ostream& err);

// The five-line help text.
void printHelp(std::ostream& out);

}  // namespace korvel::cli
