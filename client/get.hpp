// The `get` subcommand: fetches one drop (which burns it on the server), opens it with the key
// and saves the contained file in the current directory as "downloaded_" plus its name.
//
// The key text is checked before the server is asked, so a mistyped key does not burn the drop.
// Writes every message and the progress line to `out`. Returns the exit status: 0 after saving
// the file or printing legacy text, 1 for every reported failure.
#pragma once

#include <ostream>
#include <string>

#include "client/transport.hpp"

namespace korvel::client {

int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr,
        std::ostream& out, std::ostream& err);

// The same over a given transport (tests pass a fake one).
int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr,
        std::ostream& out, std::ostream& err, Transport& transport);

}  // namespace korvel::client
