// One connection's requests and answers, over a plain socket or a TLS stream on one: read a
// header (and "100 Continue" when asked), read the body through the size limit into the
// request's sink, call the handler, write the answer (a file by sendfile(2) where it can), keep
// the connection alive or close it politely, all under the connection's deadlines. The parts
// it owns each hold one concern: the request coming in (request_in.hpp), the answer going out
// (answer_out.hpp), the deadline (session_deadline.hpp) and the close (session_close.hpp).
//
// The session keeps itself alive through its pending operations and ends when the last one
// completes; whatever one step throws ends this connection only. Its steps run on the strand of
// the stream's executor, one at a time; storage work runs inline in blocking regions.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "server/http/admission.hpp"
#include "server/http/listener_context.hpp"
#include "server/http/tls_socket.hpp"

namespace korvel::server {

// The header's time runs from `accepted`. `context` must outlive the session.
void StartSession(boost::asio::ip::tcp::socket socket, Admission::Ticket ticket,
                  const ListenerContext& context, std::chrono::steady_clock::time_point accepted);
void StartSession(TlsSocket stream, Admission::Ticket ticket, const ListenerContext& context,
                  std::chrono::steady_clock::time_point accepted);

}  // namespace korvel::server
