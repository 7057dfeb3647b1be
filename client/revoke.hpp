// The `revoke` subcommand: takes back a drop nobody has fetched, proving the key with the revoke
// token derived from it (the key itself never leaves).
//
// Prints one line to `out`: "Revoked: ..." (status 0), or why not: a key that is no key, no such
// drop waiting, a key that cannot revoke it, a failed request (status 1). Hints below a failure go
// to `err`; a token that cannot be derived is an internal failure (status 2).
#pragma once

#include <ostream>
#include <string>

#include "client/transport.hpp"

namespace korvel::client {

int Revoke(const std::string& serverURL, const std::string& id, const std::string& keyText,
           std::ostream& out, std::ostream& err, Transport& transport);

}  // namespace korvel::client
