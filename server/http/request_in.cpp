#include "server/http/request_in.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <limits>
#include <utility>

#include "server/core/blocking_monitor.hpp"
#include "server/http/request_target.hpp"

namespace korvel::server {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;

// A request body is read only when it is framed the one way every reader agrees on: by a
// Content-Length alone, or by a single final "chunked" coding in HTTP/1.1. Any other
// Transfer-Encoding (an unknown or extra coding, one beside a length, any in HTTP/1.0) could be
// framed differently by a proxy in front of us, so it is refused rather than guessed.
template <class Message>
bool HasAmbiguousFraming(const Message& message) {
  const auto [first, last] = message.equal_range(http::field::transfer_encoding);
  if (first == last) return false;
  if (message.version() < 11 || message.count(http::field::content_length) != 0) return true;
  std::size_t codings = 0;
  bool chunked = false;
  for (auto field = first; field != last; ++field) {
    const http::token_list list{field->value()};
    for (const auto coding : list) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings != 1 || !chunked;
}

}  // namespace

bool IsHttpParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void RequestIn::BeginHeader() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  buffer_.max_size(std::numeric_limits<std::size_t>::max());  // the header limit applies
  // The body limit applies to uploads' bodies only after the header is in (see BeginBody).
  parser_->body_limit(boost::none);
}

void RequestIn::HeaderArrived() {
  started_ = Clock::now();
  bodyIn_ = 0;
}

std::optional<Refusal> RequestIn::TakeHeader(const std::string& peer) {
  const auto& message = parser_->get();
  if (HasAmbiguousFraming(message)) return Refusal{};
  request_.method = std::string(message.method_string());
  request_.target = std::string(message.target());
  request_.version = message.version();
  request_.peer = peer;
  for (const auto& field : message) {
    request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  auto path = DecodeTargetPath(request_.target);
  if (!path) return Refusal{};
  request_.path = std::move(*path);
  return std::nullopt;
}

std::optional<std::uint64_t> RequestIn::Declared() const {
  const auto declared = parser_->content_length();
  if (!declared) return std::nullopt;
  return *declared;
}

bool RequestIn::ExpectsContinue() const {
  const auto& message = parser_->get();
  const auto expect = message.find(http::field::expect);
  return request_.version >= 11 && expect != message.end() &&
         beast::iequals(expect->value(), "100-continue");
}

std::optional<Refusal> RequestIn::EndBody(const error_code& ec) {
  if (!ec) return std::nullopt;
  if (ec == http::error::body_limit) {
    request_.bodyOutcome = BodyOutcome::kTooLarge;
  } else if (IsHttpParseError(ec)) {
    return Refusal{};  // a malformed chunked body: not too large, just not a body
  } else {
    request_.bodyOutcome = BodyOutcome::kBroken;
  }
  bodyUnread_ = true;
  return std::nullopt;
}

// The parser refuses a body beyond the limit as it counts it, whether the length was declared
// or the body is chunked.
void RequestIn::BeginBody(std::uint64_t bodyLimit) {
  parser_->body_limit(bodyLimit);
  framingLeft_ = kFramingLimit;
  parser_->on_chunk_header(chunkHeader_);
  // A short body declared gets a piece of its own size: most uploads are small, and a full
  // piece for each would churn the heap.
  const auto declared = parser_->content_length();
  pieceSize_ =
      declared && *declared < kBodyPieceSize ? static_cast<std::size_t>(*declared) : kBodyPieceSize;
  // Reads take what the buffer has room for, 512 bytes at least: room for a few KiB lets a
  // small body come in one read.
  ReserveRead();
  filled_ = 0;
}

// Without room the connection waits with no deadline running: the wait is the server's, not
// the client's.
bool RequestIn::TakePiece(std::function<void()> granted) {
  if (!budget_.Take(pieceSize_, std::move(granted))) return false;
  piece_ = std::make_unique_for_overwrite<char[]>(pieceSize_);  // no need to zero it
  return true;
}

bool RequestIn::PieceGranted(bool connectionOpen) {
  if (!connectionOpen) {
    budget_.Give(pieceSize_);  // closed while it waited: the room goes straight back
    return false;
  }
  piece_ = std::make_unique_for_overwrite<char[]>(pieceSize_);
  return true;
}

void RequestIn::ReleasePiece() {
  if (piece_) budget_.Give(pieceSize_);
  piece_.reset();
}

void RequestIn::AimAtPiece() {
  // An unended size line or trailer fills the buffer and ends the read as a buffer overflow.
  buffer_.max_size(std::max(buffer_.size(), kFramingLimit));
  auto& body = parser_->get().body();
  body.data = piece_.get() + filled_;
  body.size = pieceSize_ - filled_;
  body.more = true;
}

void RequestIn::CountRead() {
  const std::size_t before = filled_;
  filled_ = pieceSize_ - parser_->get().body().size;
  bodyIn_ += filled_ - before;
}

std::span<const char> RequestIn::HandOverPiece() {
  const std::span<const char> piece(piece_.get(), filled_);
  filled_ = 0;
  return piece;
}

void RequestIn::LetGoWhileSilent() {
  ReleasePiece();
  buffer_.shrink_to_fit();
}

void RequestIn::OpenSink(const SinkFor& sinkFor) {
  sink_ = Blocking([&] { return sinkFor(request_); });
}

bool RequestIn::HoldUploadFile(Admission& admission) {
  auto ticket = admission.HoldUploadFile();
  if (!ticket) {
    ReleaseSink();
    return false;
  }
  uploadFile_ = std::move(*ticket);
  return true;
}

Response RequestIn::EndSink(Response answer) {
  sink_.reset();
  uploadFile_ = Admission::FileTicket();
  return answer;
}

// A sink may hold an unfinished upload, and letting go of it is storage work.
void RequestIn::ReleaseSink() {
  if (sink_) Blocking([this] { sink_.reset(); });
  uploadFile_ = Admission::FileTicket();
}

void RequestIn::Forget() {
  ReleaseSink();
  parser_.reset();
  request_ = {};
}

void RequestIn::Rest() {
  Forget();
  bodyUnread_ = false;
  if (buffer_.capacity() > kIdleBufferSize) buffer_.shrink_to_fit();
  ReleasePiece();
}

void RequestIn::Drop() {
  Forget();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void RequestIn::OnChunkHeader(std::size_t extensions, error_code& ec) {
  if (extensions > framingLeft_) {
    ec = http::error::bad_chunk_extension;
    return;
  }
  framingLeft_ -= extensions;
}

}  // namespace korvel::server
