// The command-line front end: picks the subcommand from the first argument, parses its options
// and hands over to Start, Send, Get, Revoke or Status.
#pragma once

#include <functional>
#include <ostream>
#include <span>

#include "cli/get_target.hpp"
#include "cli/send_request.hpp"

namespace korvel::cli {

// `args` are the process arguments, the program name first; `outIsTerminal` says whether `out`
// is shown on a terminal; `keys` are where `get`, `revoke` and `status` may read a key or link
// besides their arguments; `readSecret` gives `send -text` its secret.
// Returns the process exit status.
int Run(std::span<char*> args, std::ostream& out, std::ostream& err, bool outIsTerminal = false,
        const KeySources& keys = {}, const SecretReader& readSecret = {});

// Calls `command` (main passes Run) and returns its status. Anything it throws, which no
// command should, becomes one line on `err`, "Internal error: " and what is known of it, and
// status 2.
int RunGuarded(const std::function<int()>& command, std::ostream& err);

// The help text: a title and a usage line for each form.
void printHelp(std::ostream& out);

}  // namespace korvel::cli
