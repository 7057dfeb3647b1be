/*
 * Holds one answer from framing to release. Prepare stores and frames it; Pieces gives the first
 * write, and a streamed body then follows through File and FileSent or through repeated ReadPiece
 * calls, with Trailer last. The framed parts point into the stored response, so both must stay in
 * place until their bytes have been written.
 */
#include "server/http/answer_out.hpp"

#include <utility>

#include "server/core/blocking_monitor.hpp"

namespace korvel::server {

namespace asio = boost::asio;

void AnswerOut::Prepare(Response response, const AnswerContext& context, Admission& admission) {
  answer_ = std::move(response);
  // Framing follows the move because framed_.body views answer_'s own string; a view taken from
  // the parameter could dangle.
  framed_ = FrameAnswer(answer_, context);
  uncounted_ = true;
  bodyOut_ = context.head ? 0 : answer_.body.size() + (answer_.rest ? answer_.rest->Left() : 0);
  streaming_ = answer_.rest != nullptr && answer_.rest->Left() != 0 && !context.head;
  if (answer_.rest) downloadFile_ = admission.HoldDownloadFile();
}

std::array<asio::const_buffer, 3> AnswerOut::Pieces() const {
  return {asio::buffer(framed_.header), asio::buffer(framed_.body),
          streaming_ ? asio::const_buffer() : asio::buffer(framed_.trailer)};
}

void AnswerOut::ForgetSentHead() {
  framed_.header = std::string();
  // The view is cleared before the string under it is replaced. The trailer stays, since a chunked
  // stream still needs it.
  framed_.body = {};
  answer_.body = std::string();
}

FileLeft* AnswerOut::File(bool mayUseFile) {
  if (!file_ && mayUseFile) {
    const BodySource::File file = answer_.rest->OpenFile();
    if (file.fd >= 0) file_ = FileLeft{file, answer_.rest->Left()};
  }
  return file_ ? &*file_ : nullptr;
}

bool AnswerOut::FileSent(std::uint64_t bytes) {
  file_->file.offset += bytes;
  file_->left -= bytes;
  return file_->left == 0;
}

std::optional<asio::const_buffer> AnswerOut::ReadPiece() {
  if (!sendBuffer_) sendBuffer_ = std::make_unique_for_overwrite<SendBuffer>();
  const std::optional<std::size_t> got =
      Blocking([this] { return answer_.rest->Read(*sendBuffer_); });
  if (!got) return std::nullopt;
  return asio::buffer(sendBuffer_->data(), *got);
}

// A body's source may hold a taken drop open, and letting go of it is storage work.
void AnswerOut::EndStream() {
  sendBuffer_.reset();
  file_.reset();
  streaming_ = false;
  if (answer_.rest) Blocking([this] { answer_.rest.reset(); });
  // The ticket goes after the source, so the file stays counted for as long as it is held.
  downloadFile_ = Admission::FileTicket();
}

void AnswerOut::Forget() {
  EndStream();
  framed_ = {};
  answer_ = {};
}

std::shared_ptr<BodySource> SpentSource(Response& response) {
  if (response.rest && response.rest->Left() == 0) return std::exchange(response.rest, nullptr);
  return nullptr;
}

}  // namespace korvel::server
