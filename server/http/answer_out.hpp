// A connection's answer going out: the response, its framing, and a streamed body's way out
// (pieces read into a send buffer, or a file moved by sendfile(2) where the connection writes
// the socket as it is). The session runs the writes; this part holds what they send.
//
// A streamed body's source may hold a taken drop open: reading it and letting go of it are
// storage work, done in blocking regions. A drop file is counted against the descriptors while
// the answer holds it. Not thread-safe: it belongs to its connection's strand.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/http/admission.hpp"
#include "server/http/http_framing.hpp"
#include "server/http/http_types.hpp"
#include "server/http/send_file.hpp"

namespace korvel::server {

class AnswerOut {
 public:
  // A streamed answer goes out in pieces of this size.
  static constexpr std::size_t kSendPieceSize = 256 * 1024;

  // Frames `response` for the request `context` describes. A body source is counted as a drop
  // file in `admission` until it is let go.
  void Prepare(Response response, const AnswerContext& context, Admission& admission);

  // The framed answer's pieces; a streamed body's trailer goes out after its last piece.
  std::array<boost::asio::const_buffer, 3> Pieces() const;
  boost::asio::const_buffer Trailer() const { return boost::asio::buffer(framed_.trailer); }

  bool Streaming() const { return streaming_; }
  bool KeepAlive() const { return framed_.keepAlive; }
  int Status() const { return answer_.status; }
  std::uint64_t BodyBytes() const { return bodyOut_; }
  // True once per answer, when it is first asked: the answer is counted once.
  bool TakeUncounted() { return std::exchange(uncounted_, false); }

  // The header and the body's first part are out: a download the client stops reading holds no
  // copy of them meanwhile.
  void ForgetSentHead();

  // The body's file, where it is kept in one and `mayUseFile`; none otherwise.
  FileLeft* File(bool mayUseFile);
  // The file's part that went out: true once all of it has.
  bool FileSent(std::uint64_t bytes);

  // Reads the next piece of the body: its bytes (empty at the end), or none when the body
  // cannot be had and the answer must be cut short.
  std::optional<boost::asio::const_buffer> ReadPiece();

  // The body is out or abandoned: its source is let go.
  void EndStream();
  // Lets go of the answer (its body may be a whole drop).
  void Forget();

 private:
  using SendBuffer = std::array<char, kSendPieceSize>;

  Response answer_;
  FramedAnswer framed_;                     // views answer_
  std::unique_ptr<SendBuffer> sendBuffer_;  // only while a body is streamed by reads
  std::optional<FileLeft> file_;            // while answer_.rest goes out by sendfile
  Admission::FileTicket downloadFile_;      // while answer_.rest holds a drop file
  bool streaming_ = false;                  // answer_.rest is being sent
  bool uncounted_ = false;
  std::uint64_t bodyOut_ = 0;  // for the metrics
};

// An answer's body source with nothing left to read, taken out of the answer; null for
// anything else. Letting go of it may be storage work: the caller does that once the answer is
// on its way.
std::shared_ptr<BodySource> SpentSource(Response& response);

}  // namespace korvel::server
