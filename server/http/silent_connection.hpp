// A TLS connection before its first byte: its TLS state (tens of KiB) is made only once the
// client speaks, so a bare connection costs what a plain one does. The wait is part of the
// header's time, and a drain closes it like any idle connection. Once the client speaks, the
// connection goes on as a session over TLS (session.hpp).
//
// Not thread-safe: its steps run on the socket's strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "server/http/admission.hpp"
#include "server/http/listener_context.hpp"
#include "server/http/session_list.hpp"

namespace korvel::server {

class SilentConnection final : public std::enable_shared_from_this<SilentConnection>,
                               public Drainable {
 public:
  // `context` has TLS and must outlive the connection.
  SilentConnection(boost::asio::ip::tcp::socket socket, Admission::Ticket ticket,
                   const ListenerContext& context);

  void Start();
  void PostDraining() override;

 private:
  void Wait();
  void OnSpoken(boost::system::error_code ec);
  void Close();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Admission::Ticket ticket_;
  const ListenerContext& context_;
  std::chrono::steady_clock::time_point accepted_;
  SessionListing listing_;
};

}  // namespace korvel::server
