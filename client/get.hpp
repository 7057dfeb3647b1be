// The `get` subcommand: fetches one drop (which burns it on the server) over `transport`, opens
// it with the key and saves the contained file in `directory` as "downloaded_" plus its name.
//
// The key text is checked before the server is asked, so a mistyped key does not burn the drop.
// Writes every message and the progress line to `out`; a plaintext that is no record is written
// as it is, or with its control characters escaped when `outIsTerminal`. A body longer than any
// drop `send` makes is refused as it arrives. Returns the exit status: 0 after saving the file or
// printing legacy text, 1 for every reported failure.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "client/transport.hpp"

namespace korvel::client {

// The front end passes the current directory and the curl transport; tests pass a fake one.
int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr,
        std::ostream& out, bool outIsTerminal, std::ostream& err, Transport& transport,
        const std::filesystem::path& directory);

}  // namespace korvel::client
