// The `status` subcommand: whether a drop still waits, from the head of its download, which
// burns nothing and needs no key.
//
// Prints one line to `out`: "Waiting: ..." with the drop's expiry when the server names it, or
// "Gone: ..." (status 0 for both: either is an answer); a failed request or another answer is
// reported as such (status 1), hints to `err`.
#pragma once

#include <ostream>
#include <string>

#include "client/transport.hpp"

namespace korvel::client {

int Status(const std::string& serverURL, const std::string& id, std::ostream& out,
           std::ostream& err, Transport& transport);

}  // namespace korvel::client
