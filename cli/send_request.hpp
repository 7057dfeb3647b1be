// What `send`'s options ask for, as the client's SendRequest: the files -file named, or with
// -text the secret `readSecret` gives, and the expiry -expire asks for (a duration text as the
// configuration's, rounded up to whole seconds).
//
// Failures carry the exit status and the line to print: a usage error (-text with -file, an
// -expire that is no positive duration; status 2, the usage text follows it on standard error)
// or a plain one (no -file nor -text, no secret given; status 1). Thread-safe as far as
// `readSecret` is.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "cli/flags.hpp"
#include "client/send.hpp"

namespace korvel::cli {

// The secret typed or piped in; nothing when the user gave up.
using SecretReader = std::function<std::optional<std::string>()>;

struct SendRequestError {
  bool usage;  // a usage error rather than a plain failure
  std::string line;
};

std::expected<client::SendRequest, SendRequestError> MakeSendRequest(
    const ParsedOptions& options, const SecretReader& readSecret);

}  // namespace korvel::cli
