/*
 * Checks the method and then the ID in the path before asking the store, whose error kind picks
 * the answer.
 */
#include "server/drop/revoke.hpp"

#include <string>

#include "server/drop/claim_headers.hpp"
#include "server/drop/drop_service.hpp"
#include "server/store/claim_token_check.hpp"
#include "server/store/drop_id.hpp"

namespace korvel::server {
namespace {

Response NotFound() { return ErrorResponse(404, "File not found"); }

// The drop ID the path names, or empty when it names none (or a health probe's, which is the
// check's own).
std::string_view RevokedDropId(std::string_view path) {
  // The result is a view into `path`, so the request has to outlive it.
  const std::string_view id =
      path.starts_with(kRevokePrefix) ? path.substr(kRevokePrefix.size()) : std::string_view{};
  return IsDropId(id) && !IsProbeDropId(id) ? id : std::string_view{};
}

}  // namespace

Response handleRevoke(const Request& request, DropStore& store, const Logger& log) {
  if (request.method != "POST") {
    Response response = ErrorResponse(405, "Method not allowed");
    response.headers.emplace_back("Allow", "POST");
    return response;
  }
  const std::string_view id = RevokedDropId(request.path);
  if (id.empty()) return NotFound();
  // A single store call both judges the token and removes the drop, so there is no gap between
  // check and removal for a download to slip into.
  const auto revoked =
      store.Revoke(id, PresentedTokenHash(FindHeader(request.headers, kRevokeHeader)));
  if (!revoked) {
    switch (revoked.error().kind) {
      case StorageErrorKind::kNotFound:
        return NotFound();
      case StorageErrorKind::kRefused:
        return ErrorResponse(403, "Wrong or missing revoke token");
      // What remains is the store's own failure, not the client's, so it is passed on with the
      // log.
      default:
        return StorageFailedAnswer(revoked.error(), log);
    }
  }
  // Reached after the store has confirmed the removal, so refused attempts do not log this line.
  log.Log("Item revoked: " + std::string(id));
  Response response;
  response.status = 204;
  return response;
}

}  // namespace korvel::server
