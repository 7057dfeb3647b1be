// The admin port: a second, separate listener for operators' tools, serving the metrics at
// /metrics in the Prometheus text format. It is off unless "admin_listen" names an address.
//
// ParseAdminAddress fails with a text for the log. AdminAnswer is pure apart from reading the
// counters; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/http/http_types.hpp"
#include "server/ops/metrics.hpp"

namespace korvel::server {

struct AdminAddress {
  std::string host;  // an IP address (IPv6 without brackets), "localhost", or empty for all
  std::string port;  // digits
};

// "127.0.0.1:9100", "[::1]:9100", "localhost:9100" or ":9100" (every interface).
std::expected<AdminAddress, std::string> ParseAdminAddress(std::string_view text);

// GET or HEAD /metrics: the counters; 405 for other methods on it, 404 for every other path.
Response AdminAnswer(const Request& request, const Metrics& metrics);

}  // namespace korvel::server
