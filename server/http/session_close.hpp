// Ending a connection politely: stop sending, then read and discard what the client still sends
// (a bounded amount), so that a client in mid-request reads our answer rather than a
// connection reset. Over TLS the close is announced first, so that a body the close ends is
// known to be whole; should the client send on, the TLS layer gives up and the rest is drained
// as raw bytes.
//
// `done` is called once the client has closed, the bound is reached or a read fails (the
// connection's own deadline closes the socket after kDrainTime, which ends the read). It must
// keep the connection alive until called. Not thread-safe: run on the connection's strand.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvel::server {

inline constexpr std::size_t kDrainBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kDrainTime{5};

namespace close_detail {

template <class Done>
struct RawDrain {
  RawDrain(boost::asio::ip::tcp::socket& drained, Done then)
      : socket(drained), done(std::move(then)) {}

  static void ReadSome(std::shared_ptr<RawDrain> self) {
    auto& socket = self->socket;
    auto* bytes = self->bytes.data();
    socket.async_read_some(boost::asio::buffer(bytes, kChunk),
                           [self = std::move(self)](boost::system::error_code ec, std::size_t n) {
                             self->total += n;
                             if (ec || self->total >= kDrainBytes) {
                               self->done();
                               return;
                             }
                             ReadSome(self);
                           });
  }

  static constexpr std::size_t kChunk = 4096;
  boost::asio::ip::tcp::socket& socket;
  Done done;
  std::array<char, kChunk> bytes{};
  std::size_t total = 0;
};

template <class Done>
void DrainRaw(boost::asio::ip::tcp::socket& socket, Done done) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  RawDrain<Done>::ReadSome(std::make_shared<RawDrain<Done>>(socket, std::move(done)));
}

}  // namespace close_detail

template <class Stream, class Done>
void CloseGracefully(Stream& stream, Done done) {
  auto& socket = boost::beast::get_lowest_layer(stream);
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    close_detail::DrainRaw(socket, std::move(done));
  } else {
    stream.async_shutdown([&socket, done = std::move(done)](boost::system::error_code) mutable {
      close_detail::DrainRaw(socket, std::move(done));
    });
  }
}

}  // namespace korvel::server
