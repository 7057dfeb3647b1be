/*
 * Asks for the head of a drop's download and turns the answer into one line: 200 means waiting,
 * 404 gone, both with status 0.
 */
#include "client/status.hpp"

#include "client/answer_failure.hpp"
#include "client/link.hpp"
#include "client/local_time.hpp"

namespace korvel::client {

int Status(const std::string& serverURL, const std::string& id, std::ostream& out,
           std::ostream& err, Transport& transport) {
  const std::string url = std::string(WithoutTrailingSlashes(serverURL)) + "/download/" + id;
  const auto response = transport.Head(url, {});
  if (response && response->status == 200) {
    out << "Waiting: nobody has fetched it";
    // An older server names no expiry of its own.
    if (response->expires) {
      out << "; kept until " << LocalTimeText(*response->expires);
    }
    out << ".\n";
    return 0;
  }
  if (response && response->status == 404) {
    out << "Gone: fetched, expired or revoked.\n";
    return 0;
  }
  // Reached with no response at all as well as with any other status, which is why both tests
  // above check response before reading it.
  return ReportFailedRequest(response, serverURL, out, err);
}

}  // namespace korvel::client
