// A connection's request coming in: its read buffer and parser, the request record made from
// the header, and the body read piece by piece through a piece taken from the buffer budget,
// handed to the request's body sink (or into Request::body, or nowhere). The session runs the
// reads; this part holds what they fill and decides what a header or a piece means.
//
// Framing is held to bounds: a chunk's size line and the trailer each to kFramingLimit, and the
// extensions of all chunks together too. Letting go of a sink is storage work, done in a
// blocking region. Not thread-safe: it belongs to its connection's strand.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/http/admission.hpp"
#include "server/http/buffer_budget.hpp"
#include "server/http/http_types.hpp"

namespace korvel::server {

// Whether `ec` is the parser's verdict on what the client sent (not the end of the stream).
bool IsHttpParseError(const boost::system::error_code& ec);

// A request the connection answers with an error and a close, before any handler sees it.
struct Refusal {
  int status = 400;
  std::string_view message = "Bad Request";
};

class RequestIn {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  using Clock = std::chrono::steady_clock;

  // A chunked body's framing is no body: the size limit never sees it. So a chunk's size line
  // and the trailer are each held to this much, and the extensions of all chunks together.
  static constexpr std::size_t kFramingLimit = 16 * 1024;
  // A body goes on in pieces of this size: what a connection holds of it at most.
  static constexpr std::size_t kBodyPieceSize = 64 * 1024;
  // A connection between requests keeps a read buffer of at most this much.
  static constexpr std::size_t kIdleBufferSize = 4 * 1024;

  explicit RequestIn(BufferBudget& budget) : budget_(budget) {}
  ~RequestIn() { ReleasePiece(); }
  RequestIn(const RequestIn&) = delete;
  RequestIn& operator=(const RequestIn&) = delete;

  boost::beast::flat_buffer& Buffer() { return buffer_; }
  Parser& ParserOf() { return *parser_; }
  Request& Current() { return request_; }
  const Request& Current() const { return request_; }

  // A fresh parser for the next header.
  void BeginHeader();
  // The header's read has ended, well or not: the request's time and body count start.
  void HeaderArrived();

  // Makes the request record from the parsed header; a refusal for framing that readers could
  // disagree on or a target that does not decode.
  std::optional<Refusal> TakeHeader(const std::string& peer);

  bool Whole() const { return parser_->is_done(); }
  bool KeepAlive() const { return parser_->get().keep_alive(); }
  std::optional<std::uint64_t> Declared() const;
  // Whether the client asked for "100 Continue" before it sends the body.
  bool ExpectsContinue() const;
  // Bytes of a next request have arrived.
  bool Begun() const { return buffer_.size() != 0; }
  // Nothing of a request has arrived on this connection.
  bool Idle() const { return buffer_.size() == 0 && (!parser_ || !parser_->got_some()); }

  // The body will not be read (refused on its header or its declaration, or cut off).
  void LeaveBodyUnread() { bodyUnread_ = true; }
  bool BodyUnread() const { return bodyUnread_; }
  // Notes how the body ended; a refusal for a malformed chunked body.
  std::optional<Refusal> EndBody(const boost::system::error_code& ec);

  // Reading the body: the limit, the framing bounds, a piece sized to a short declared body.
  void BeginBody(std::uint64_t bodyLimit);
  bool HasPiece() const { return piece_ != nullptr; }
  // Takes the piece from the budget: false when there is no room now, and then `granted` is
  // called once it is reserved, from the thread that gave room back.
  bool TakePiece(std::function<void()> granted);
  // The reserved piece arrives; false when the connection had closed meanwhile (the room went
  // back).
  bool PieceGranted(bool connectionOpen);
  void ReleasePiece();
  // Points the parser at what is left of the piece for the next read.
  void AimAtPiece();
  // Counts what the last read put into the piece.
  void CountRead();
  bool PieceFull() const { return filled_ == pieceSize_; }
  bool PieceEmpty() const { return filled_ == 0; }
  // The filled part of the piece, handed on: the piece is empty again.
  std::span<const char> HandOverPiece();
  // Lets go of the piece and the read buffer while the client is silent.
  void LetGoWhileSilent();
  // Room for a read of a few KiB.
  void ReserveRead() { buffer_.reserve(kIdleBufferSize); }
  std::uint64_t BodyBytes() const { return bodyIn_; }
  Clock::time_point Started() const { return started_; }

  // The body sink for this request, if the listener has one for it.
  void OpenSink(const SinkFor& sinkFor);
  BodySink* Sink() const { return sink_.get(); }
  // An upload holds a second descriptor, its file; false when uploads have used their share.
  bool HoldUploadFile(Admission& admission);
  // Once the sink has answered, inside the region of its last call: it is let go there.
  Response EndSink(Response answer);
  void ReleaseSink();

  // Lets go of the request, its sink and its parser.
  void Forget();
  // Between requests: the request forgotten, the buffer and the piece given back down to an
  // idle connection's size.
  void Rest();
  // Closing: nothing more is read.
  void Drop();

 private:
  void OnChunkHeader(std::size_t extensions, boost::system::error_code& ec);

  BufferBudget& budget_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::unique_ptr<char[]> piece_;  // only while a body is read
  std::size_t pieceSize_ = 0;
  std::size_t filled_ = 0;       // bytes of piece_ not yet handed on
  std::size_t framingLeft_ = 0;  // of kFramingLimit, for the chunks' extensions
  std::function<void(std::uint64_t, boost::beast::string_view, boost::system::error_code&)>
      chunkHeader_ =
          [this](std::uint64_t, boost::beast::string_view extensions,
                 boost::system::error_code& ec) { OnChunkHeader(extensions.size(), ec); };
  std::unique_ptr<BodySink> sink_;
  Admission::FileTicket uploadFile_;  // while sink_ holds a drop file
  Request request_;
  bool bodyUnread_ = false;
  // For the metrics: when the header came, and the body's bytes.
  Clock::time_point started_;
  std::uint64_t bodyIn_ = 0;
};

}  // namespace korvel::server
