/*
 * Builds the client's request from the parsed options. The expiry is checked first, then that
 * either files or -text was given but not both. The secret is read last, so nobody types one for a
 * command that is refused here.
 */
#include "cli/send_request.hpp"

#include <algorithm>
#include <iterator>

#include "server/core/duration.hpp"

namespace korvel::cli {
namespace {

std::expected<std::optional<std::chrono::seconds>, SendRequestError> ExpireOf(
    const std::string& text) {
  // Empty text means no expiry, which is a success and not an error.
  if (text.empty()) return std::nullopt;
  const auto refused = [&](const std::string& why) {
    return std::unexpected(
        SendRequestError{true, "invalid value \"" + text + "\" for flag -expire: " + why});
  };
  const auto parsed = server::ParseDuration(text);
  if (!parsed) return refused(parsed.error());
  if (parsed->count() <= 0) return refused("not a positive duration");
  // Rounding up keeps a short positive duration from turning into 0: `1ns` gives 1 second and
  // `1.5s` gives 2.
  return std::chrono::ceil<std::chrono::seconds>(*parsed);
}

}  // namespace

std::expected<client::SendRequest, SendRequestError> MakeSendRequest(
    const ParsedOptions& options, const SecretReader& readSecret) {
  client::SendRequest request;
  // "-file=" names no file, as it always did.
  std::ranges::copy_if(options.All("file"), std::back_inserter(request.files),
                       [](const std::string& path) { return !path.empty(); });
  auto expire = ExpireOf(options["expire"]);
  if (!expire) return std::unexpected(expire.error());
  request.expire = *expire;
  const bool text = options.IsOn("text");
  if (text && !request.files.empty()) {
    return std::unexpected(SendRequestError{true, "-text and -file cannot be used together"});
  }
  if (!text && request.files.empty()) {
    return std::unexpected(SendRequestError{false, "Error: -file or -text is required"});
  }
  if (text) {
    // An unset reader counts as no secret given. An empty secret is a value and passes this check.
    request.text = readSecret ? readSecret() : std::nullopt;
    if (!request.text) return std::unexpected(SendRequestError{false, "Error: No secret given."});
  }
  return request;
}

}  // namespace korvel::cli
