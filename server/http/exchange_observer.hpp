// What the listener reports as it serves, for whoever counts it (the metrics): connections
// opened and closed, and each request answered. The listener sees only this interface, so the
// counting lives above it.
//
// Calls never fail and come from every thread that serves at once: an observer must be
// thread-safe and quick, since it runs on the path of each request.
#pragma once

#include <chrono>
#include <cstdint>

#include "server/http/http_types.hpp"

namespace korvel::server {

class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;

  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;

  // One request answered (or cut off while its answer went out): `status` is the answer's,
  // `took` the time from its header to its end, `bodyIn` the request body bytes received,
  // `bodyOut` the answer body's size.
  virtual void Exchanged(const Request& request, int status, std::chrono::nanoseconds took,
                         std::uint64_t bodyIn, std::uint64_t bodyOut) = 0;
};

}  // namespace korvel::server
