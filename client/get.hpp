// The `get` subcommand: fetches one drop (which burns it on the server) over `transport`, opens
// it with the key and saves the contained file in `directory` as "downloaded_" plus its name.
//
// The key text is checked before the server is asked, so a mistyped key does not burn the drop;
// the claim token derived from it keeps a chunked drop on the server for a key that is wrong.
// The drop is opened and the file written as the bytes arrive, and the file is named only once
// the whole drop has been authenticated: no failure leaves a file behind. Writes every message
// and the progress line to `out`; a plaintext that is no record is written as it is, or with its
// control characters escaped when `outIsTerminal`. Sealed text longer than any `send` makes is
// refused as it arrives. Returns the exit status: 0 after saving the file or printing legacy
// text, 1 for every reported failure, 2 for an internal failure (a diagnostic on `err`).
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "client/tracked_reader.hpp"
#include "client/transport.hpp"

namespace korvel::client {

// The front end passes the current directory and the curl transport; tests pass a fake one.
// A connection failure is followed by a hint on `err` where one helps.
int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr,
        std::ostream& out, bool outIsTerminal, std::ostream& err, Transport& transport,
        const std::filesystem::path& directory, ProgressStyle style = ProgressStyle::kColour);

}  // namespace korvel::client
