// The `send` subcommand: seals one local file, several files or a folder as one bundle (see
// bundle_writer.hpp), or a text secret, into a drop and uploads it over `transport` (the front
// end passes the curl transport; tests pass a fake one).
//
// Writes every message and the progress line to `out`; an internal failure (sealing failed)
// writes a diagnostic to `err`, and so do the hints below a failure and the line after the link
// that says how the receiver takes it. Slashes at the end of `serverURL` are ignored. Returns the
// exit status: 0 after printing the new drop, 1 for every reported failure, 2 for an internal
// failure.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/tracked_reader.hpp"
#include "client/transport.hpp"

namespace korvel::client {

struct SendRequest {
  std::vector<std::string> files;              // what -file named, in order
  std::optional<std::string> text;             // a text secret instead of files
  std::optional<std::chrono::seconds> expire;  // keep the drop at most this long
};

int Send(std::string_view serverURL, const SendRequest& request, std::ostream& out,
         std::ostream& err, Transport& transport, ProgressStyle style = ProgressStyle::kColour);

}  // namespace korvel::client
