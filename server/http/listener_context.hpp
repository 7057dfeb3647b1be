// What every connection of one listener shares: the handler and the body sinks, the limits,
// TLS, the logs that crowds set off, the buffer budget, the admission count and the open
// connections. Owned by the listener, which outlives its connections.
//
// Thread-safe: read-only once the listener runs, but for its members that are thread-safe
// themselves (the logs, the budget, the admission, the list, `draining`).
#pragma once

#include <atomic>
#include <cstdint>

#include "server/core/log.hpp"
#include "server/core/repeated_log.hpp"
#include "server/http/admission.hpp"
#include "server/http/buffer_budget.hpp"
#include "server/http/connection_limits.hpp"
#include "server/http/exchange_observer.hpp"
#include "server/http/http_types.hpp"
#include "server/http/session_list.hpp"
#include "server/http/tls_credentials.hpp"

namespace korvel::server {

class TlsSocketMethod;

struct ListenerContext {
  const Logger& log;
  std::uint64_t bodyLimit;
  ConnectionLimits limits;
  RequestHandler handler;
  SinkFor sinkFor;
  const TlsCredentials* tls;                   // none: plain HTTP
  const TlsSocketMethod* tlsMethod = nullptr;  // with tls
  ExchangeObserver* metrics = nullptr;
  BufferBudget* buffers = nullptr;  // bodies' pieces
  Admission* admission = nullptr;
  // Lines that a crowd of clients can set off by the thousand, each summarised once a second.
  struct Floods {
    explicit Floods(const Logger& log)
        : headerTimeout(log), idleTimeout(log), perAddress(log), busy(log) {}
    RepeatedLog headerTimeout;
    RepeatedLog idleTimeout;
    RepeatedLog perAddress;
    RepeatedLog busy;
  };
  mutable Floods floods;  // connections hold the context as const
  // Set once by Drain: no new requests on kept-alive connections, no more accepting.
  std::atomic<bool> draining{false};
  mutable SessionList sessions;  // connections hold the context as const
};

}  // namespace korvel::server
