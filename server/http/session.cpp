#include "server/http/session.hpp"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/core/blocking_monitor.hpp"
#include "server/http/answer_out.hpp"
#include "server/http/connection_deadline.hpp"
#include "server/http/request_in.hpp"
#include "server/http/send_file.hpp"
#include "server/http/session_close.hpp"
#include "server/http/session_deadline.hpp"
#include "server/http/session_list.hpp"

namespace korvel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;
using Wait = ConnectionWait;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The peer's address as text, an IPv4 one mapped into IPv6 by the dual-stack socket unmapped.
std::string PeerText(const tcp::socket& socket) {
  error_code ec;
  const auto address = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

template <class Stream>
class Session final : public std::enable_shared_from_this<Session<Stream>>, public Drainable {
 public:
  // `stream` runs on a strand of its own: the session's timer waits beside its reads and writes.
  Session(Stream stream, Admission::Ticket ticket, const ListenerContext& context,
          Clock::time_point accepted)
      : stream_(std::move(stream)),
        ticket_(std::move(ticket)),
        context_(context),
        in_(*context.buffers),
        deadline_(stream_.get_executor(), accepted + context.limits.headerTimeout, context.limits),
        listing_(context.sessions) {}

  void Start() {
    listing_.Add(this->weak_from_this());
    asio::dispatch(stream_.get_executor(), Resume(&Session::OnAccepted));
    // A drain that began as this session was being listed may have missed it.
    if (context_.draining) PostDraining();
  }

  void PostDraining() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->OnDraining(); });
  }

 private:
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;
  using Step = void (Session::*)(error_code);
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  // The listener is draining: a connection with no request under way is closed now; the others
  // close once their answer is out.
  void OnDraining() {
    if (!Socket().is_open()) return;
    const bool idle =
        deadline_.Waiting() == Wait::kNextRequest || deadline_.Waiting() == Wait::kHeader;
    if (idle && in_.Idle()) Finish();
  }

  // Runs run(): whatever it throws ends this connection, never the thread that runs it.
  template <typename Run>
  void Guarded(Run&& run) {
    try {
      run();
    } catch (const std::exception& e) {
      context_.log.Log(std::string("http: connection dropped: ") + e.what());
      Finish();
    } catch (...) {
      context_.log.Log("http: connection dropped");
      Finish();
    }
  }

  // Completion handlers enter the session only through here.
  auto Resume(Step step) {
    return [self = shared_from_this(), step](auto&&... result) {
      self->Guarded([&] { (self.get()->*step)(CompletionError(result...)); });
    };
  }

  static error_code CompletionError() { return {}; }
  template <class... Rest>
  static error_code CompletionError(const error_code& ec, const Rest&...) {
    return ec;
  }

  // ---- the deadline ----

  void SetDeadline(Wait wait, Clock::duration after) {
    if (deadline_.Set(wait, after)) ArmTimer();
  }
  void SetIdleDeadline(Wait wait) {
    if (deadline_.SetIdle(wait)) ArmTimer();
  }
  void ArmTimer() { deadline_.Arm(Resume(&Session::OnTimer)); }

  void OnTimer(error_code ec) {
    if (ec || !Socket().is_open()) return;  // re-armed or finished
    const DeadlineVerdict verdict = deadline_.Decide(Socket().native_handle(), in_.Begun());
    if (!verdict.close) {
      ArmTimer();
      return;
    }
    if (verdict.logLine == kHeaderTimeoutLine) {
      context_.floods.headerTimeout.Log(verdict.logLine);
    } else if (!verdict.logLine.empty()) {
      context_.floods.idleTimeout.Log(verdict.logLine);
    }
    Finish();
  }

  // ---- the request coming in ----

  void OnAccepted(error_code) {
    peer_ = PeerText(Socket());
    ArmTimer();
    if constexpr (kTls) {
      // The handshake is part of the header's time.
      stream_.async_handshake(asio::ssl::stream_base::server, Resume(&Session::OnHandshake));
    } else {
      ReadHeader();
    }
  }

  void OnHandshake(error_code ec) {
    if (ec) {
      Finish();
      return;
    }
    ReadHeader();
  }

  // Between requests a connection holds the socket and a read buffer of at most a few KiB (an
  // upload's large one is let go). The next header is read at once: waiting for readiness first
  // would cost a reactor update, one system call in nine, on every request.
  void AwaitRequest() {
    in_.Rest();
    out_.Forget();
    if (in_.Begun()) {
      if (deadline_.SetHeader()) ArmTimer();  // pipelined
    } else {
      SetIdleDeadline(Wait::kNextRequest);
    }
    ReadHeader();
  }

  void ReadHeader() {
    in_.BeginHeader();
    http::async_read_header(stream_, in_.Buffer(), in_.ParserOf(), Resume(&Session::OnHeader));
  }

  void OnHeader(error_code ec) {
    in_.HeaderArrived();
    if (ec == http::error::header_limit) {
      Refuse({431, "Request Header Fields Too Large"});
      return;
    }
    if (IsHttpParseError(ec)) {
      Refuse({});
      return;
    }
    if (ec) {
      Finish();
      return;
    }
    if (const auto refused = in_.TakeHeader(peer_)) {
      Refuse(*refused);
      return;
    }
    if (in_.Whole()) {
      Answer();
      return;
    }
    const auto declared = in_.Declared();
    if (declared && *declared > context_.bodyLimit) {
      // Refused on the declaration alone: none of the body is read.
      in_.Current().bodyOutcome = BodyOutcome::kTooLarge;
      in_.LeaveBodyUnread();
      Answer();
      return;
    }
    if (context_.sinkFor) {
      in_.OpenSink(context_.sinkFor);
      if (in_.Sink() != nullptr && !HoldUploadFile()) return;
    }
    if (auto early = in_.Sink() != nullptr ? in_.Sink()->Early() : std::nullopt) {
      in_.LeaveBodyUnread();  // refused from the header: none of the body is wanted
      Write(std::move(*early), false);
      return;
    }
    SetIdleDeadline(Wait::kTransfer);
    if (in_.ExpectsContinue()) {
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        Resume(&Session::OnContinueSent));
      return;
    }
    ReadBody();
  }

  // Past their share of the descriptors uploads are refused, so that downloads, health checks
  // and new connections still find some.
  bool HoldUploadFile() {
    if (in_.HoldUploadFile(*context_.admission)) return true;
    context_.floods.busy.Log("http: upload refused: too many descriptors in use");
    Refuse({503, "Server busy"});
    return false;
  }

  void OnContinueSent(error_code ec) {
    if (ec) {
      Finish();
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    in_.BeginBody(context_.bodyLimit);
    ReadBodySome();
  }

  // `mayWait`: with nothing to read yet, the connection lets go of its buffers and waits for
  // the client (see AwaitBody); false once it has waited.
  void ReadBodySome(bool mayWait = true) {
    if (mayWait && !in_.Begun() && !Readable()) {
      AwaitBody();
      return;
    }
    if (!in_.HasPiece() && !TakePiece()) return;  // on again once there is room
    in_.AimAtPiece();
    http::async_read_some(stream_, in_.Buffer(), in_.ParserOf(), Resume(&Session::OnBodySome));
  }

  // A piece comes out of the listener's buffer budget. Without room the connection waits for
  // it with no deadline running: the wait is the server's, not the client's.
  bool TakePiece() {
    const bool now = in_.TakePiece([self = shared_from_this()] {
      asio::post(self->stream_.get_executor(), self->Resume(&Session::OnPieceGranted));
    });
    if (!now) deadline_.WaitForRoom();
    return now;
  }

  void OnPieceGranted(error_code) {
    if (!in_.PieceGranted(Socket().is_open())) return;
    SetIdleDeadline(Wait::kTransfer);
    ReadBodySome(false);
  }

  // Whether a read would find bytes at once. Over TLS the encrypting layer may hold bytes the
  // socket no longer shows, so a TLS connection always reads.
  bool Readable() {
    if constexpr (kTls) return true;
    error_code ec;
    return Socket().available(ec) != 0 || ec;
  }

  // The client is slow or has stalled: what the piece holds goes on to the store, and the piece
  // and the read buffer are let go until more arrives, so a stalled upload holds neither.
  void AwaitBody() {
    if (!in_.PieceEmpty()) {
      HandOnPiece(false);  // comes back here once the piece is stored
      return;
    }
    in_.LetGoWhileSilent();
    Socket().async_wait(tcp::socket::wait_read, Resume(&Session::OnBodyReadable));
  }

  void OnBodyReadable(error_code ec) {
    if (ec) {
      OnBody(ec);
      return;
    }
    in_.ReserveRead();
    ReadBodySome(false);
  }

  void OnBodySome(error_code ec) {
    if (ec == http::error::need_buffer) ec = {};  // the piece is full
    in_.CountRead();
    if (ec) {
      OnBody(ec);
      return;
    }
    deadline_.Progressed();
    const bool done = in_.Whole();
    if (!done && !in_.PieceFull()) {
      ReadBodySome();
      return;
    }
    HandOnPiece(done);
  }

  // The piece goes to the sink (or into the request, or nowhere), then the body reads on; with
  // the body `done`, the sink's answer is the request's. The socket is not read again until
  // the piece is stored: the buffer is the piece's.
  void HandOnPiece(bool done) {
    const std::span<const char> piece = in_.HandOverPiece();
    BodySink* sink = in_.Sink();
    if (sink == nullptr) {
      if (!context_.sinkFor) in_.Current().body.append(piece.data(), piece.size());
      if (done) {
        OnBody({});
      } else {
        ReadBodySome();
      }
      return;
    }
    const bool wantsKeepAlive = in_.KeepAlive();
    if (done) {
      // The last piece and the end in one go: a small upload blocks only once.
      Response answer = Blocking([&] {
        auto refused = sink->Take(piece);
        return in_.EndSink(refused ? std::move(*refused) : sink->End(BodyOutcome::kOk));
      });
      Write(std::move(answer), wantsKeepAlive);
      return;
    }
    std::optional<Response> refused = Blocking([&] { return sink->Take(piece); });
    SetIdleDeadline(Wait::kTransfer);
    if (refused) {
      // The rest of the body is not read: the answer closes the connection.
      in_.LeaveBodyUnread();
      Write(std::move(*refused), wantsKeepAlive);
      return;
    }
    ReadBodySome();
  }

  void OnBody(error_code ec) {
    if (const auto refused = in_.EndBody(ec)) {
      Refuse(*refused);
      return;
    }
    BodySink* sink = in_.Sink();
    if (sink == nullptr) {
      Answer();
      return;
    }
    Response answer = Blocking([&] { return in_.EndSink(sink->End(in_.Current().bodyOutcome)); });
    Write(std::move(answer), in_.KeepAlive());
  }

  // The handler runs here, inside a blocking region: when it waits on storage, a spare thread
  // steps in for the other connections. A drop read whole is let go of once its answer is on
  // its way, since closing a taken drop may wait on the device too.
  void Answer() {
    Response response = Blocking([this] { return Handle(); });
    auto spent = SpentSource(response);
    Write(std::move(response), in_.KeepAlive());
    if (spent) Blocking([&] { spent.reset(); });
  }

  // Runs the handler on the request; while it runs, nothing else of the session touches the
  // request.
  Response Handle() const {
    try {
      return context_.handler(in_.Current());
    } catch (const std::exception& e) {
      context_.log.Log(std::string("http: request failed: ") + e.what());
    } catch (...) {
      context_.log.Log("http: request failed");
    }
    return ErrorResponse(500, "Internal Server Error");
  }

  // ---- the answer going out ----

  void Refuse(Refusal refusal) {
    in_.LeaveBodyUnread();
    Response response = ErrorResponse(refusal.status, refusal.message);
    response.closeAfter = true;
    Write(std::move(response), false);
  }

  void Write(Response response, bool wantsKeepAlive) {
    const Request& request = in_.Current();
    out_.Prepare(std::move(response),
                 {.version = request.version,
                  .head = request.method == "HEAD",
                  .wantsKeepAlive = wantsKeepAlive && !context_.draining,
                  .bodyUnread = in_.BodyUnread()},
                 *context_.admission);
    const std::array<asio::const_buffer, 3> pieces = out_.Pieces();
    if (asio::buffer_size(pieces) == 0) {
      deadline_.Progressed();
      OnWritten({});
      return;
    }
    Send(pieces);
  }

  // Writes `pieces` with the transfer deadline. The condition runs after each piece the socket
  // takes, so a slow reader that keeps reading keeps its connection.
  template <typename Buffers>
  void Send(const Buffers& pieces) {
    SetIdleDeadline(Wait::kTransfer);
    asio::async_write(
        stream_, pieces,
        [this, written = std::size_t{0}](const error_code& ec, std::size_t total) mutable {
          if (total != written) {
            written = total;
            deadline_.Progressed();
          }
          return asio::transfer_all()(ec, total);
        },
        Resume(&Session::OnWritten));
  }

  void OnWritten(error_code ec) {
    if (ec || !out_.Streaming()) Observe();
    if (ec) {
      Finish();
      return;
    }
    if (out_.Streaming()) {
      out_.ForgetSentHead();
      SendMore();
      return;
    }
    if (out_.KeepAlive() && !context_.draining) {
      AwaitRequest();
      return;
    }
    Close();
  }

  // The next piece of a streamed body is read into this connection's send buffer, then
  // written; after the last comes the trailer. A body kept in a file goes from the file to the
  // socket in the kernel instead, where the connection allows it.
  void SendMore() {
    if (out_.File(CanSendFile()) != nullptr) {
      SendFileSome();
      return;
    }
    const auto piece = out_.ReadPiece();
    if (!piece) {
      Finish();  // the body is cut short: only closing tells the client so
      return;
    }
    if (piece->size() == 0) {
      EndStream();
      return;
    }
    Send(*piece);
  }

  // The switch between the two ways of sending a body kept in a file: sendfile(2) moves the
  // file's bytes to the socket unseen, so it serves only a connection that writes the socket
  // as it is. Anything that must see the bytes on their way (an encrypting layer) sends them
  // through Read.
  static constexpr bool CanSendFile() { return !kTls; }

  // sendfile may wait on the device, so it runs in a blocking region; when the socket is full
  // the connection waits for room, holding no thread.
  void SendFileSome() {
    error_code ec;
    Socket().native_non_blocking(true, ec);
    if (ec) {
      Finish();
      return;
    }
    const FileLeft& file = *out_.File(true);
    OnFileSent(Blocking([&] { return SendFromFile(Socket().native_handle(), file); }));
  }

  void OnFileSent(FileSent sent) {
    SetIdleDeadline(Wait::kTransfer);
    if (sent.error != 0) {
      if (sent.error == ENODATA) context_.log.Log("Read error: the drop ended early");
      Finish();  // only closing tells the client the body is cut short
      return;
    }
    if (out_.FileSent(sent.bytes)) {
      EndStream();
      return;
    }
    if (!sent.socketFull) {
      // A burst's worth went out: the other connections get the thread before the next.
      asio::post(stream_.get_executor(), Resume(&Session::OnWritable));
      return;
    }
    Socket().async_wait(tcp::socket::wait_write, Resume(&Session::OnWritable));
  }

  void OnWritable(error_code ec) {
    if (ec) {
      Finish();
      return;
    }
    SendFileSome();
  }

  // The body is out: its source is let go and the trailer follows.
  void EndStream() {
    out_.EndStream();
    Send(out_.Trailer());
  }

  // The answer is out, or its connection failed on the way: counted once.
  void Observe() {
    if (context_.metrics == nullptr || !out_.TakeUncounted()) return;
    context_.metrics->Exchanged(in_.Current(), out_.Status(), Clock::now() - in_.Started(),
                                in_.BodyBytes(), out_.BodyBytes());
  }

  // ---- the close ----

  void Close() {
    in_.Drop();
    out_.Forget();
    SetDeadline(Wait::kDrain, kDrainTime);
    CloseGracefully(stream_, Resume(&Session::OnClosed));
  }

  void OnClosed(error_code) { Finish(); }

  // The place is given back before the close: a client that has seen the close can connect
  // again at once.
  void Finish() {
    in_.ReleaseSink();
    out_.EndStream();
    ticket_.Release();
    error_code ignored;
    Socket().close(ignored);
    deadline_.Cancel();
  }

  Stream stream_;
  Admission::Ticket ticket_;
  const ListenerContext& context_;
  RequestIn in_;
  AnswerOut out_;
  SessionDeadline deadline_;
  SessionListing listing_;
  std::string peer_;  // for Request::peer
};

template <class Stream>
void Launch(Stream stream, Admission::Ticket ticket, const ListenerContext& context,
            Clock::time_point accepted) {
  std::make_shared<Session<Stream>>(std::move(stream), std::move(ticket), context, accepted)
      ->Start();
}

}  // namespace

void StartSession(tcp::socket socket, Admission::Ticket ticket, const ListenerContext& context,
                  Clock::time_point accepted) {
  Launch(std::move(socket), std::move(ticket), context, accepted);
}

void StartSession(TlsSocket stream, Admission::Ticket ticket, const ListenerContext& context,
                  Clock::time_point accepted) {
  Launch(std::move(stream), std::move(ticket), context, accepted);
}

}  // namespace korvel::server
