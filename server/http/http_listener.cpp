#include "server/http/http_listener.hpp"

#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/core/blocking_monitor.hpp"
#include "server/core/repeated_log.hpp"
#include "server/http/buffer_budget.hpp"
#include "server/http/connection_deadline.hpp"
#include "server/http/connection_limits.hpp"
#include "server/http/exchange_observer.hpp"
#include "server/http/http_framing.hpp"
#include "server/http/request_target.hpp"
#include "server/http/tls_credentials.hpp"
#include "server/http/tls_socket.hpp"

namespace korvel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A chunked body's framing is no body: the size limit never sees it. So a chunk's size line
// and the trailer are each held to this much, and the extensions of all chunks together.
constexpr std::size_t kFramingLimit = 16 * 1024;
// A body goes on in pieces of this size: what a connection holds of it at most.
constexpr std::size_t kBodyPieceSize = 64 * 1024;
// A streamed answer goes out in pieces of this size.
constexpr std::size_t kSendPieceSize = 256 * 1024;
// At most this much of a file goes out in one step, so one fast reader does not keep a thread
// from the other connections.
constexpr std::uint64_t kSendFileBurst = 4 * 1024 * 1024;
constexpr std::size_t kIdleBufferSize = 4 * 1024;
// Threads that may step in while storage blocks the network threads: the most that a hung
// device or database can pin. Each waits on one request's storage call, so this many
// requests can be stuck at once before the others queue behind them.
constexpr std::size_t kMaxSpareThreads = 62;
// After a refusal the client may still be sending; reading that much (or for that long) lets
// it see our answer instead of a reset.
constexpr std::size_t kDrainBytes = 8 * 1024 * 1024;
constexpr auto kDrainTime = 5s;
constexpr auto kAcceptPauseFirst = 5ms;
constexpr auto kAcceptPauseMax = 1s;
// Dead peers of idle connections are noticed by the kernel's keep-alive probes.
constexpr int kKeepAliveSeconds = 15;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Counts open connections, in all and per peer address, and says when the listener may accept
// again. Called from the acceptor and from any session's thread.
class Admission {
 public:
  Admission(const ConnectionLimits& limits, const Logger& log, ExchangeObserver* metrics)
      : limits_(limits), log_(log), metrics_(metrics) {}

  // Returned to a session: its destruction gives the place back.
  class Ticket {
   public:
    Ticket(Admission* admission, asio::ip::address address)
        : admission_(admission), address_(std::move(address)) {}
    ~Ticket() { Release(); }
    // Gives the place back now; later calls do nothing.
    void Release() {
      if (admission_ != nullptr) std::exchange(admission_, nullptr)->Release(address_);
    }
    Ticket(Ticket&& other) noexcept
        : admission_(std::exchange(other.admission_, nullptr)),
          address_(std::move(other.address_)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;

   private:
    Admission* admission_;
    asio::ip::address address_;
  };

  // A drop file held open by a connection, counted against the descriptors while it lives.
  class FileTicket {
   public:
    explicit FileTicket(Admission* admission = nullptr) : admission_(admission) {}
    ~FileTicket() {
      if (admission_ != nullptr) admission_->ReleaseFile();
    }
    FileTicket(FileTicket&& other) noexcept
        : admission_(std::exchange(other.admission_, nullptr)) {}
    FileTicket& operator=(FileTicket&& other) noexcept {
      if (this != &other) {
        FileTicket old(std::move(*this));
        admission_ = std::exchange(other.admission_, nullptr);
      }
      return *this;
    }
    FileTicket(const FileTicket&) = delete;
    FileTicket& operator=(const FileTicket&) = delete;

   private:
    Admission* admission_;
  };

  // A file for an upload, or none when uploads have used their share of the descriptors.
  std::optional<FileTicket> HoldUploadFile() {
    const std::lock_guard lock(mutex_);
    if (limits_.descriptors != 0 && open_ + files_ + 1 > UploadShare()) return std::nullopt;
    ++files_;
    return FileTicket(this);
  }

  // A file for a download: never refused, since the share kept from uploads is for these.
  FileTicket HoldDownloadFile() {
    const std::lock_guard lock(mutex_);
    ++files_;
    return FileTicket(this);
  }

  // A ticket for a new connection from `address`, or none when that address has its cap.
  // `full` is set when this connection takes the last place: accepting pauses until one ends.
  std::optional<Ticket> Admit(const asio::ip::address& address, bool& full) {
    const std::lock_guard lock(mutex_);
    if (limits_.maxConnectionsPerAddress > 0) {
      auto& count = perAddress_[address];
      if (count >= limits_.maxConnectionsPerAddress) {
        if (count == 0) perAddress_.erase(address);
        return std::nullopt;
      }
      ++count;
    }
    ++open_;
    if (metrics_ != nullptr) metrics_->ConnectionOpened();
    full = open_ >= limits_.maxConnections || OutOfDescriptors();
    if (full) {
      paused_ = true;
      if (open_ >= limits_.maxConnections) {
        log_.Log("http: connection limit reached (" + std::to_string(limits_.maxConnections) +
                 " open); accepting again when one ends");
      } else {
        log_.Log("http: descriptor limit reached (" + std::to_string(limits_.descriptors) +
                 " in use by connections and drop files); accepting again when one is freed");
      }
    }
    return Ticket(this, address);
  }

  // Called once when a place frees up while accepting is paused.
  void OnRoom(std::function<void()> resume) { resume_ = std::move(resume); }

  // No more resuming: the listener is going away.
  void Close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }

  std::size_t Open() {
    const std::lock_guard lock(mutex_);
    return open_;
  }

  // Waits until no connection is open or `deadline` has passed: how many are still open.
  std::size_t WaitForNone(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    none_.wait_until(lock, deadline, [this] { return open_ == 0; });
    return open_;
  }

 private:
  void Release(const asio::ip::address& address) {
    bool resume = false;
    bool trim = false;
    {
      const std::lock_guard lock(mutex_);
      --open_;
      trim = ManyClosedSinceTrim();
      if (metrics_ != nullptr) metrics_->ConnectionClosed();
      if (open_ == 0) none_.notify_all();
      if (limits_.maxConnectionsPerAddress > 0) {
        const auto found = perAddress_.find(address);
        if (found != perAddress_.end() && --found->second == 0) perAddress_.erase(found);
      }
      resume = MayResume();
    }
    // Freed connection state lies scattered through the heap, where the allocator keeps it
    // for reuse; after a crowd has gone, it goes back to the system.
    if (trim) ::malloc_trim(0);
    if (resume) resume_();
  }

  // True once, when at least half of the connections open at the peak since the last trim
  // (and a few hundred at least) have closed, or the last of a few dozen.
  bool ManyClosedSinceTrim() {
    constexpr std::size_t kCrowd = 256;
    peakSinceTrim_ = std::max(peakSinceTrim_, open_ + 1);
    const bool halved = peakSinceTrim_ - open_ >= kCrowd && open_ <= peakSinceTrim_ / 2;
    const bool emptied = open_ == 0 && peakSinceTrim_ >= kCrowd / 4;
    if (!halved && !emptied) return false;
    peakSinceTrim_ = open_;
    return true;
  }

  void ReleaseFile() {
    bool resume = false;
    {
      const std::lock_guard lock(mutex_);
      --files_;
      resume = MayResume();
    }
    if (resume) resume_();
  }

  // Accepting paused for want of a place resumes once there is one again.
  bool MayResume() {
    if (!paused_ || closed_ || open_ >= limits_.maxConnections || OutOfDescriptors()) return false;
    paused_ = false;
    return true;
  }

  bool OutOfDescriptors() const {
    return limits_.descriptors != 0 && open_ + files_ >= limits_.descriptors;
  }

  std::size_t UploadShare() const { return limits_.descriptors - limits_.descriptors / 4; }

  const ConnectionLimits limits_;
  RepeatedLog log_;  // a crowd may reach the limit again and again
  ExchangeObserver* const metrics_;
  std::function<void()> resume_;
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t open_ = 0;
  std::size_t files_ = 0;  // drop files held open by connections
  std::size_t peakSinceTrim_ = 0;
  std::unordered_map<asio::ip::address, std::size_t> perAddress_;
  bool paused_ = false;
  bool closed_ = false;
};

// What a drain needs of a session, whatever stream it runs over.
class Drainable {
 public:
  virtual ~Drainable() = default;
  // Tells the session, on its own strand, that the listener is draining. Callable from any thread.
  virtual void PostDraining() = 0;
};

// The open sessions, so that a drain can reach those waiting idle for a request.
class SessionList {
 public:
  using Entry = std::list<std::weak_ptr<Drainable>>::iterator;
  Entry Add(std::weak_ptr<Drainable> session) {
    const std::lock_guard lock(mutex_);
    return sessions_.insert(sessions_.end(), std::move(session));
  }
  void Remove(Entry entry) {
    const std::lock_guard lock(mutex_);
    sessions_.erase(entry);
  }
  std::vector<std::shared_ptr<Drainable>> Live() {
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Drainable>> live;
    for (const auto& session : sessions_) {
      if (auto alive = session.lock()) live.push_back(std::move(alive));
    }
    return live;
  }

 private:
  std::mutex mutex_;
  std::list<std::weak_ptr<Drainable>> sessions_;
};

struct Shared {
  const Logger& log;
  std::uint64_t bodyLimit;
  ConnectionLimits limits;
  HttpListener::Handler handler;
  HttpListener::SinkFor sinkFor;
  const TlsCredentials* tls;                   // none: plain HTTP
  const TlsSocketMethod* tlsMethod = nullptr;  // with tls
  ExchangeObserver* metrics = nullptr;
  BufferBudget* buffers = nullptr;  // bodies' pieces
  Admission* admission = nullptr;
  // Lines that a crowd of clients can set off by the thousand, each summarised once a second.
  struct Floods {
    Floods(const Logger& log) : headerTimeout(log), idleTimeout(log), perAddress(log), busy(log) {}
    RepeatedLog headerTimeout;
    RepeatedLog idleTimeout;
    RepeatedLog perAddress;
    RepeatedLog busy;
  };
  mutable Floods floods;  // sessions hold the Shared as const
  // Set once by Drain: no new requests on kept-alive connections, no more accepting.
  std::atomic<bool> draining{false};
  mutable SessionList sessions;  // sessions hold the Shared as const
};

using TlsStream = TlsSocket;

bool IsHttpParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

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

// An answer's body source with nothing left to read, taken out of the answer; null for
// anything else.
std::shared_ptr<BodySource> SpentSource(Response& response) {
  if (response.rest && response.rest->Left() == 0) return std::exchange(response.rest, nullptr);
  return nullptr;
}

// A streamed body's file and how much of it is still to be sent.
struct FileLeft {
  BodySource::File file;
  std::uint64_t left = 0;
};

// What one trip of sendfile moved: `bytes`, and then either the socket was full or a burst's
// worth went out. `error` is an errno, ENODATA for a file that ended early.
struct FileSent {
  std::uint64_t bytes = 0;
  bool socketFull = false;
  int error = 0;
};

// Sends from `from` to the non-blocking `socket` until the socket is full, the file's part is
// sent, or a burst's worth went out.
FileSent SendFromFile(int socket, const FileLeft& from) {
  FileSent sent;
  auto offset = static_cast<off_t>(from.file.offset);
  while (sent.bytes < from.left && sent.bytes < kSendFileBurst) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(from.left - sent.bytes, kSendFileBurst - sent.bytes));
    const ssize_t n = ::sendfile(socket, from.file.fd, &offset, want);
    if (n > 0) {
      sent.bytes += static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      sent.error = ENODATA;
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      sent.socketFull = true;
      break;
    } else if (errno != EINTR) {
      sent.error = errno;
      break;
    }
  }
  return sent;
}

// One connection, over a plain socket or a TLS stream on one; the plain one pays nothing for
// the other.
template <class Stream>
class Session final : public std::enable_shared_from_this<Session<Stream>>, public Drainable {
 public:
  // `stream` runs on a strand of its own: the session's timer waits beside its reads and writes.
  // The header's time runs from `accepted`.
  Session(Stream stream, Admission::Ticket ticket, const Shared& shared, Clock::time_point accepted)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        deadline_(accepted + shared.limits.headerTimeout),
        ticket_(std::move(ticket)),
        shared_(shared) {}
  ~Session() {
    if (registered_) shared_.sessions.Remove(entry_);
    ReleasePiece();
  }

  void Start() {
    entry_ = shared_.sessions.Add(this->weak_from_this());
    registered_ = true;
    asio::dispatch(stream_.get_executor(), Resume(&Session::OnAccepted));
    // A drain that began as this session was being listed may have missed it.
    if (shared_.draining) PostDraining();
  }

  void PostDraining() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->OnDraining(); });
  }

 private:
  // The listener is draining: a connection with no request under way is closed now; the others
  // close once their answer is out.
  void OnDraining() {
    if (!Socket().is_open()) return;
    const bool idle = wait_ == Wait::kNextRequest || wait_ == Wait::kHeader;
    if (idle && buffer_.size() == 0 && (!parser_ || !parser_->got_some())) Finish();
  }

  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;
  using Step = void (Session::*)(error_code);
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  using Wait = ConnectionWait;

  // Runs run(): whatever it throws ends this connection, never the thread that runs it.
  template <typename Run>
  void Guarded(Run&& run) {
    try {
      run();
    } catch (const std::exception& e) {
      shared_.log.Log(std::string("http: connection dropped: ") + e.what());
      Finish();
    } catch (...) {
      shared_.log.Log("http: connection dropped");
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

  void OnAccepted(error_code) {
    peer_ = PeerText(Socket());
    wait_ = Wait::kHeader;
    ArmTimer(deadline_);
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

  // The timer is not reset on every step: steps move deadline_, and the timer, when it fires
  // early, waits again for what is left. Only a deadline brought forward re-arms it at once.
  void SetDeadline(Wait wait, Clock::duration after) {
    wait_ = wait;
    deadline_ = Clock::now() + after;
    if (deadline_ < timer_.expiry()) ArmTimer(deadline_);
  }

  // Progress in a body or an answer.
  void Progressed() { deadline_ = Clock::now() + shared_.limits.idleTimeout; }

  void ArmTimer(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait(Resume(&Session::OnTimer));
  }

  void OnTimer(error_code ec) {
    if (ec || !Socket().is_open()) {
      return;  // re-armed or finished
    }
    const DeadlineVerdict verdict = DecideDeadline(
        {.wait = wait_,
         .now = Clock::now(),
         .deadline = deadline_,
         .unsentShrank = wait_ != Wait::kHeader && wait_ != Wait::kRoom && UnsentShrank(),
         .requestBegun = buffer_.size() != 0,
         .headerTimeout = shared_.limits.headerTimeout,
         .idleTimeout = shared_.limits.idleTimeout});
    wait_ = verdict.wait;
    deadline_ = verdict.deadline;
    if (!verdict.close) {
      ArmTimer(deadline_);
      return;
    }
    if (verdict.logLine == kHeaderTimeoutLine) {
      shared_.floods.headerTimeout.Log(verdict.logLine);
    } else if (!verdict.logLine.empty()) {
      shared_.floods.idleTimeout.Log(verdict.logLine);
    }
    Finish();
  }

  // A written answer may still sit in the kernel's send buffer, megabytes of it, while the
  // client reads it: each look that finds less there than the last counts as progress.
  bool UnsentShrank() {
    int unsent = 0;
    if (::ioctl(Socket().native_handle(), SIOCOUTQ, &unsent) != 0) {
      return false;
    }
    const bool shrank = unsent > 0 && unsent != unsent_;
    unsent_ = unsent;
    return shrank;
  }

  void OnContinueSent(error_code ec) {
    if (ec) {
      Finish();
      return;
    }
    ReadBody();
  }

  // Between requests a connection holds the socket and a read buffer of at most a few KiB (an
  // upload's large one is let go). The next header is read at once: waiting for readiness first
  // would cost a reactor update, one system call in nine, on every request.
  void AwaitRequest() {
    ForgetRequest();
    bodyUnread_ = false;
    if (buffer_.capacity() > kIdleBufferSize) {
      buffer_.shrink_to_fit();
    }
    ReleasePiece();
    if (buffer_.size() != 0) {
      SetDeadline(Wait::kHeader, shared_.limits.headerTimeout);  // pipelined
    } else {
      SetDeadline(Wait::kNextRequest, shared_.limits.idleTimeout);
    }
    ReadHeader();
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    buffer_.max_size(std::numeric_limits<std::size_t>::max());  // the header limit applies
    // The body limit applies to uploads' bodies only after the header is in (see OnHeader).
    parser_->body_limit(boost::none);
    http::async_read_header(stream_, buffer_, *parser_, Resume(&Session::OnHeader));
  }

  void OnHeader(error_code ec) {
    started_ = Clock::now();
    bodyIn_ = 0;
    if (ec == http::error::header_limit) {
      Refuse(431, "Request Header Fields Too Large");
      return;
    }
    if (IsHttpParseError(ec)) {
      Refuse(400, "Bad Request");
      return;
    }
    if (ec) {
      Finish();
      return;
    }
    const auto& message = parser_->get();
    if (HasAmbiguousFraming(message)) {
      Refuse(400, "Bad Request");
      return;
    }
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    request_.version = message.version();
    request_.peer = peer_;
    for (const auto& field : message) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    auto path = DecodeTargetPath(request_.target);
    if (!path) {
      Refuse(400, "Bad Request");
      return;
    }
    request_.path = std::move(*path);

    if (parser_->is_done()) {
      Answer();
      return;
    }
    const auto declared = parser_->content_length();
    if (declared && *declared > shared_.bodyLimit) {
      // Refused on the declaration alone: none of the body is read.
      request_.bodyOutcome = BodyOutcome::kTooLarge;
      bodyUnread_ = true;
      Answer();
      return;
    }
    if (shared_.sinkFor) {
      sink_ = Blocking([&] { return shared_.sinkFor(request_); });
      if (sink_ && !HoldUploadFile()) return;
    }
    if (auto early = sink_ ? sink_->Early() : std::nullopt) {
      bodyUnread_ = true;  // refused from the header: none of the body is wanted
      Write(std::move(*early), false);
      return;
    }
    SetDeadline(Wait::kTransfer, shared_.limits.idleTimeout);
    const auto expect = message.find(http::field::expect);
    if (request_.version >= 11 && expect != message.end() &&
        beast::iequals(expect->value(), "100-continue")) {
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        Resume(&Session::OnContinueSent));
      return;
    }
    ReadBody();
  }

  // The body is read through a piece buffer of its own: a full piece (or the last) goes to the
  // sink, into Request::body when bodies are collected, or nowhere. The parser refuses a body
  // beyond the limit as it counts it (see OnBody), whether the length was declared or the body
  // is chunked.
  void ReadBody() {
    parser_->body_limit(shared_.bodyLimit);
    framingLeft_ = kFramingLimit;
    parser_->on_chunk_header(chunkHeader_);
    // A short body declared gets a piece of its own size: most uploads are small, and a full
    // piece for each would churn the heap.
    const auto declared = parser_->content_length();
    pieceSize_ = declared && *declared < kBodyPieceSize ? static_cast<std::size_t>(*declared)
                                                        : kBodyPieceSize;
    // Reads take what the buffer has room for, 512 bytes at least: room for a few KiB lets a
    // small body come in one read.
    buffer_.reserve(kIdleBufferSize);
    filled_ = 0;
    ReadBodySome();
  }

  // `mayWait`: with nothing to read yet, the connection lets go of its buffers and waits for
  // the client (see AwaitBody); false once it has waited.
  void ReadBodySome(bool mayWait = true) {
    if (mayWait && buffer_.size() == 0 && !Readable()) {
      AwaitBody();
      return;
    }
    if (!piece_ && !TakePiece()) return;  // on again once there is room
    // An unended size line or trailer fills the buffer and ends the read as a buffer overflow.
    buffer_.max_size(std::max(buffer_.size(), kFramingLimit));
    auto& body = parser_->get().body();
    body.data = piece_.get() + filled_;
    body.size = pieceSize_ - filled_;
    body.more = true;
    http::async_read_some(stream_, buffer_, *parser_, Resume(&Session::OnBodySome));
  }

  // An upload holds a second descriptor, its file: past their share of the descriptors uploads
  // are refused, so that downloads, health checks and new connections still find some.
  bool HoldUploadFile() {
    auto ticket = shared_.admission->HoldUploadFile();
    if (ticket) {
      fileTicket_ = std::move(*ticket);
      return true;
    }
    ReleaseSink();
    shared_.floods.busy.Log("http: upload refused: too many descriptors in use");
    Refuse(503, "Server busy");
    return false;
  }

  // A piece comes out of the listener's buffer budget. Without room the connection waits for
  // it with no deadline running: the wait is the server's, not the client's.
  bool TakePiece() {
    const bool now = shared_.buffers->Take(pieceSize_, [self = shared_from_this()] {
      asio::post(self->stream_.get_executor(), self->Resume(&Session::OnPieceGranted));
    });
    if (!now) {
      wait_ = Wait::kRoom;
      return false;
    }
    piece_ = std::make_unique_for_overwrite<char[]>(pieceSize_);  // no need to zero it
    return true;
  }

  void OnPieceGranted(error_code) {
    if (!Socket().is_open()) {
      shared_.buffers->Give(pieceSize_);  // closed while it waited: the room goes straight back
      return;
    }
    piece_ = std::make_unique_for_overwrite<char[]>(pieceSize_);
    SetDeadline(Wait::kTransfer, shared_.limits.idleTimeout);
    ReadBodySome(false);
  }

  void ReleasePiece() {
    if (piece_) shared_.buffers->Give(pieceSize_);
    piece_.reset();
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
    if (filled_ != 0) {
      HandOnPiece(false);  // comes back here once the piece is stored
      return;
    }
    ReleasePiece();
    buffer_.shrink_to_fit();
    Socket().async_wait(tcp::socket::wait_read, Resume(&Session::OnBodyReadable));
  }

  void OnBodyReadable(error_code ec) {
    if (ec) {
      OnBody(ec);
      return;
    }
    buffer_.reserve(kIdleBufferSize);
    ReadBodySome(false);
  }

  void OnBodySome(error_code ec) {
    if (ec == http::error::need_buffer) ec = {};  // the piece is full
    const std::size_t before = filled_;
    filled_ = pieceSize_ - parser_->get().body().size;
    bodyIn_ += filled_ - before;
    if (ec) {
      OnBody(ec);
      return;
    }
    Progressed();
    const bool done = parser_->is_done();
    if (!done && filled_ < pieceSize_) {
      ReadBodySome();
      return;
    }
    HandOnPiece(done);
  }

  // The piece goes to the sink (or into the request, or nowhere), then the body reads on; with
  // the body `done`, the sink's answer is the request's. The socket is not read again until
  // the piece is stored: the buffer is the piece's.
  void HandOnPiece(bool done) {
    const std::span<const char> piece(piece_.get(), filled_);
    filled_ = 0;
    if (!sink_) {
      if (!shared_.sinkFor) request_.body.append(piece.data(), piece.size());
      AfterPiece(done);
      return;
    }
    const bool wantsKeepAlive = parser_->get().keep_alive();
    if (done) {
      // The last piece and the end in one go: a small upload blocks only once.
      Response answer = Blocking([&] {
        auto refused = sink_->Take(piece);
        return EndSink(refused ? std::move(*refused) : sink_->End(BodyOutcome::kOk));
      });
      Write(std::move(answer), wantsKeepAlive);
      return;
    }
    std::optional<Response> refused = Blocking([&] { return sink_->Take(piece); });
    SetDeadline(Wait::kTransfer, shared_.limits.idleTimeout);
    if (refused) {
      // The rest of the body is not read: the answer closes the connection.
      bodyUnread_ = true;
      Write(std::move(*refused), wantsKeepAlive);
      return;
    }
    ReadBodySome();
  }

  void AfterPiece(bool done) {
    if (done) {
      OnBody({});
    } else {
      ReadBodySome();
    }
  }

  void OnBody(error_code ec) {
    if (!ec) {
    } else if (ec == http::error::body_limit) {
      request_.bodyOutcome = BodyOutcome::kTooLarge;
      bodyUnread_ = true;
    } else if (IsHttpParseError(ec)) {
      // A malformed chunked body: not too large, just not a body.
      Refuse(400, "Bad Request");
      return;
    } else {
      request_.bodyOutcome = BodyOutcome::kBroken;
      bodyUnread_ = true;
    }
    if (!sink_) {
      Answer();
      return;
    }
    Response answer = Blocking([&] { return EndSink(sink_->End(request_.bodyOutcome)); });
    Write(std::move(answer), parser_->get().keep_alive());
  }

  // The handler runs here, inside a blocking region: when it waits on storage, a spare thread
  // steps in for the other connections. A drop read whole is let go of once its answer is on
  // its way, since closing a taken drop may wait on the device too.
  void Answer() {
    Response response = Blocking([this] { return Handle(); });
    auto spent = SpentSource(response);
    Write(std::move(response), parser_->get().keep_alive());
    if (spent) Blocking([&] { spent.reset(); });
  }

  // Runs the handler on the request; while it runs, nothing else of the session touches the
  // request.
  Response Handle() const {
    try {
      return shared_.handler(request_);
    } catch (const std::exception& e) {
      shared_.log.Log(std::string("http: request failed: ") + e.what());
    } catch (...) {
      shared_.log.Log("http: request failed");
    }
    return ErrorResponse(500, "Internal Server Error");
  }

  void Refuse(int status, std::string_view message) {
    bodyUnread_ = true;
    Response response = ErrorResponse(status, message);
    response.closeAfter = true;
    Write(std::move(response), false);
  }

  void Write(Response response, bool wantsKeepAlive) {
    PrepareAnswer(std::move(response), wantsKeepAlive);
    SendPrepared();
  }

  // Frames the answer.
  void PrepareAnswer(Response response, bool wantsKeepAlive) {
    answer_ = std::move(response);
    const bool head = request_.method == "HEAD";
    framed_ = FrameAnswer(answer_, {.version = request_.version,
                                    .head = head,
                                    .wantsKeepAlive = wantsKeepAlive && !shared_.draining,
                                    .bodyUnread = bodyUnread_});
    answering_ = true;
    bodyOut_ = head ? 0 : answer_.body.size() + (answer_.rest ? answer_.rest->Left() : 0);
    streaming_ = answer_.rest != nullptr && answer_.rest->Left() != 0 && request_.method != "HEAD";
    if (answer_.rest) fileTicket_ = shared_.admission->HoldDownloadFile();
  }

  // The framed answer's pieces; a streamed body's trailer goes out after its last piece.
  std::array<asio::const_buffer, 3> PreparedPieces() const {
    return {asio::buffer(framed_.header), asio::buffer(framed_.body),
            streaming_ ? asio::const_buffer() : asio::buffer(framed_.trailer)};
  }

  void SendPrepared() {
    const std::array<asio::const_buffer, 3> pieces = PreparedPieces();
    if (asio::buffer_size(pieces) == 0) {
      Progressed();
      OnWritten({});
      return;
    }
    Send(pieces);
  }
  // Writes `pieces` with the transfer deadline. The condition runs after each piece the socket
  // takes, so a slow reader that keeps reading keeps its connection.
  template <typename Buffers>
  void Send(const Buffers& pieces) {
    SetDeadline(Wait::kTransfer, shared_.limits.idleTimeout);
    asio::async_write(
        stream_, pieces,
        [this, written = std::size_t{0}](const error_code& ec, std::size_t total) mutable {
          if (total != written) {
            written = total;
            Progressed();
          }
          return asio::transfer_all()(ec, total);
        },
        Resume(&Session::OnWritten));
  }

  void OnWritten(error_code ec) {
    if (ec || !streaming_) Observe();
    if (ec) {
      Finish();
      return;
    }
    if (streaming_) {
      ForgetSentHead();
      SendMore();
      return;
    }
    if (framed_.keepAlive && !shared_.draining) {
      AwaitRequest();
      return;
    }
    CloseGracefully();
  }

  // The header and the body's first part are out: a download the client stops reading holds
  // no copy of them meanwhile.
  void ForgetSentHead() {
    framed_.header = std::string();
    framed_.body = {};
    answer_.body = std::string();
  }

  // The next piece of a streamed body is read into this connection's send buffer, then
  // written; after the last comes the trailer. A body kept in a file goes from the file to the
  // socket in the kernel instead, where the connection allows it.
  void SendMore() {
    if (!file_ && CanSendFile()) {
      const BodySource::File file = answer_.rest->OpenFile();
      if (file.fd >= 0) file_ = FileLeft{file, answer_.rest->Left()};
    }
    if (file_) {
      SendFileSome();
      return;
    }
    if (!sendBuffer_) sendBuffer_ = std::make_unique_for_overwrite<SendBuffer>();
    const std::optional<std::size_t> got =
        Blocking([this] { return answer_.rest->Read(*sendBuffer_); });
    if (!got) {
      Finish();  // the body is cut short: only closing tells the client so
      return;
    }
    if (*got == 0) {
      EndStream();
      return;
    }
    Send(asio::buffer(sendBuffer_->data(), *got));
  }

  // The switch between the two ways of sending a body kept in a file: sendfile(2) moves the
  // file's bytes to the socket unseen, so it serves only a connection that writes the socket
  // as it is. Anything that must see the bytes on their way (an encrypting layer) sends them
  // through Read.
  static constexpr bool CanSendFile() { return std::is_same_v<Stream, tcp::socket>; }

  // sendfile may wait on the device, so it runs in a blocking region; when the socket is full
  // the connection waits for room, holding no thread.
  void SendFileSome() {
    error_code ec;
    Socket().native_non_blocking(true, ec);
    if (ec) {
      Finish();
      return;
    }
    OnFileSent(Blocking([this] { return SendFromFile(Socket().native_handle(), *file_); }));
  }

  void OnFileSent(FileSent sent) {
    SetDeadline(Wait::kTransfer, shared_.limits.idleTimeout);
    if (sent.error != 0) {
      if (sent.error == ENODATA) shared_.log.Log("Read error: the drop ended early");
      Finish();  // only closing tells the client the body is cut short
      return;
    }
    file_->file.offset += sent.bytes;
    file_->left -= sent.bytes;
    if (file_->left == 0) {
      EndStream();
      return;
    }
    if (!sent.socketFull) {
      // A burst's worth went out: the other connections get the thread before the next.
      asio::post(stream_.get_executor(), Resume(&Session::OnWritable));
      return;
    }
    beast::get_lowest_layer(stream_).async_wait(tcp::socket::wait_write,
                                                Resume(&Session::OnWritable));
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
    streaming_ = false;
    ReleaseStream();
    Send(asio::buffer(framed_.trailer));
  }

  // A body's source may hold a taken drop open, and letting go of it is storage work.
  void ReleaseStream() {
    sendBuffer_.reset();
    file_.reset();
    streaming_ = false;
    if (answer_.rest) Blocking([this] { answer_.rest.reset(); });
    fileTicket_ = Admission::FileTicket();
  }

  // Stops sending, then reads and discards what the client still sends (bounded), so that a
  // client in mid-request reads our answer rather than a connection reset.
  // Over TLS the close is announced first, so that a body the close ends is known to be whole;
  // should the client send on, the TLS layer gives up and the rest is drained as raw bytes.
  void CloseGracefully() {
    ForgetRequest();
    buffer_.clear();
    buffer_.shrink_to_fit();
    SetDeadline(Wait::kDrain, kDrainTime);
    if constexpr (kTls) {
      stream_.async_shutdown(Resume(&Session::DrainRaw));
    } else {
      DrainRaw({});
    }
  }

  void DrainRaw(error_code) {
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain_ = std::make_unique<Drain>();
    DrainSome();
  }

  void DrainSome() {
    Socket().async_read_some(asio::buffer(drain_->bytes),
                             [self = shared_from_this()](error_code ec, std::size_t n) {
                               self->drain_->total += n;
                               self->OnDrained(ec);
                             });
  }

  void OnDrained(error_code ec) {
    if (ec || drain_->total >= kDrainBytes) {
      Finish();
      return;
    }
    DrainSome();
  }

  // The answer is out, or its connection failed on the way: counted once.
  void Observe() {
    if (!answering_ || shared_.metrics == nullptr) return;
    answering_ = false;
    shared_.metrics->Exchanged(request_, answer_.status, Clock::now() - started_, bodyIn_,
                               bodyOut_);
  }

  // Lets go of the last request and its answer (the answer's body may be a whole drop).
  void ForgetRequest() {
    ReleaseSink();
    ReleaseStream();
    parser_.reset();
    framed_ = {};
    answer_ = {};
    request_ = {};
  }

  // The place is given back before the close: a client that has seen the close can connect
  // again at once.
  void Finish() {
    ReleaseSink();
    ReleaseStream();
    ticket_.Release();
    error_code ignored;
    Socket().close(ignored);
    timer_.cancel();
  }

  // Once the sink has answered, inside the region of its last call: it is let go there and then.
  Response EndSink(Response answer) {
    sink_.reset();
    fileTicket_ = Admission::FileTicket();
    return answer;
  }

  // A sink may hold an unfinished upload, and letting go of it is storage work.
  void ReleaseSink() {
    if (sink_) Blocking([this] { sink_.reset(); });
    fileTicket_ = Admission::FileTicket();
  }

  // Counts the chunks' extensions against what is left of the framing limit.
  void OnChunkHeader(std::size_t extensions, error_code& ec) {
    if (extensions > framingLeft_) {
      ec = http::error::bad_chunk_extension;
      return;
    }
    framingLeft_ -= extensions;
  }

  struct Drain {
    std::array<char, 4096> bytes{};
    std::size_t total = 0;
  };

  Stream stream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  Wait wait_ = Wait::kHeader;
  int unsent_ = 0;  // bytes in the send buffer at the timer's last look
  Admission::Ticket ticket_;
  const Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<char[]> piece_;  // only while a body is read
  std::size_t pieceSize_ = 0;
  std::size_t filled_ = 0;       // bytes of piece_ not yet handed on
  std::size_t framingLeft_ = 0;  // of kFramingLimit, for the chunks' extensions
  std::function<void(std::uint64_t, beast::string_view, error_code&)> chunkHeader_ =
      [this](std::uint64_t, beast::string_view extensions, error_code& ec) {
        OnChunkHeader(extensions.size(), ec);
      };
  std::unique_ptr<BodySink> sink_;
  Admission::FileTicket fileTicket_;  // while sink_ or answer_.rest holds a drop file
  using SendBuffer = std::array<char, kSendPieceSize>;
  std::unique_ptr<SendBuffer> sendBuffer_;  // only while a body is streamed
  bool streaming_ = false;                  // answer_.rest is being sent
  std::optional<FileLeft> file_;            // while answer_.rest goes out by sendfile
  Request request_;
  Response answer_;
  FramedAnswer framed_;  // views answer_
  bool bodyUnread_ = false;
  std::string peer_;              // for Request::peer
  std::unique_ptr<Drain> drain_;  // only while closing: idle sessions stay small
  // For the metrics: when the request's header came, its body bytes, the answer's body bytes.
  Clock::time_point started_;
  std::uint64_t bodyIn_ = 0;
  std::uint64_t bodyOut_ = 0;
  bool answering_ = false;  // an answer is going out and has not been counted
  SessionList::Entry entry_;
  bool registered_ = false;
};

// A TLS connection before its first byte: its TLS state (tens of KiB) is made only once the
// client speaks, so a bare connection costs what a plain one does. The wait is part of the
// header's time, and a drain closes it like any idle connection.
class SilentConnection final : public std::enable_shared_from_this<SilentConnection>,
                               public Drainable {
 public:
  SilentConnection(tcp::socket socket, Admission::Ticket ticket, const Shared& shared)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        ticket_(std::move(ticket)),
        shared_(shared),
        accepted_(Clock::now()) {}
  ~SilentConnection() override {
    if (registered_) shared_.sessions.Remove(entry_);
  }

  void Start() {
    entry_ = shared_.sessions.Add(weak_from_this());
    registered_ = true;
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->Wait(); });
    if (shared_.draining) PostDraining();
  }

  void PostDraining() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  void Wait() {
    timer_.expires_at(accepted_ + shared_.limits.headerTimeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->socket_.is_open()) return;
      self->shared_.floods.headerTimeout.Log(kHeaderTimeoutLine);
      self->Close();
    });
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->OnSpoken(ec); });
  }

  void OnSpoken(error_code ec) {
    timer_.cancel();
    // Readable with nothing to read is the client's close: no TLS state for that.
    error_code ignored;
    if (ec || !socket_.is_open() || shared_.draining || socket_.available(ignored) == 0) {
      Close();
      return;
    }
    try {
      std::make_shared<Session<TlsStream>>(
          TlsSocket(std::move(socket_), shared_.tls->Current().get(), *shared_.tlsMethod),
          std::move(ticket_), shared_, accepted_)
          ->Start();
    } catch (const std::exception& e) {
      shared_.log.Log(std::string("http: connection dropped: ") + e.what());
    }
  }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    ticket_.Release();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Admission::Ticket ticket_;
  const Shared& shared_;
  Clock::time_point accepted_;
  SessionList::Entry entry_;
  bool registered_ = false;
};

std::expected<std::uint16_t, std::string> PortNumber(std::string_view port) {
  if (port.empty()) {
    return 0;
  }
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    for (const char digit : port) {
      value = value * 10 + static_cast<unsigned>(digit - '0');
      if (value > 65535) {
        return std::unexpected("invalid port");
      }
    }
    return static_cast<std::uint16_t>(value);
  }
  // A service name such as "http"; looked up once, before any thread runs.
  if (const servent* service = ::getservbyname(std::string(port).c_str(), "tcp")) {
    return ntohs(static_cast<std::uint16_t>(service->s_port));
  }
  return std::unexpected("unknown port");
}

}  // namespace

struct HttpListener::Impl {
  Impl(std::int64_t bodyLimit, const ConnectionLimits& limits, Handler handler, const Logger& log,
       SinkFor sinkFor, ExchangeObserver* metrics, const TlsCredentials* tls)
      : shared{log,
               static_cast<std::uint64_t>(std::max<std::int64_t>(bodyLimit, 0)),
               limits,
               std::move(handler),
               std::move(sinkFor),
               tls,
               &tlsMethod,
               metrics,
               &buffers,
               &admission,
               log,
               {false},
               {}},
        buffers(limits.bufferMemory),
        admission(limits, log, metrics) {
    admission.OnRoom([this] { asio::post(acceptor.get_executor(), [this] { Accept(); }); });
  }

  ~Impl() {
    // Sessions destroyed with the io_context below must not restart accepting.
    admission.Close();
  }

  // Binds one address only (admin ports, say).
  error_code BindTo(const asio::ip::address& address, std::uint16_t number) {
    const tcp::endpoint endpoint(address, number);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    return ec;
  }

  // Tries IPv6 with IPv4 mapped in first, then IPv4 alone on systems without IPv6.
  error_code Bind(std::uint16_t number) {
    error_code ec;
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), number), ec);
      if (ec != asio::error::address_family_not_supported &&
          ec != boost::system::errc::address_not_available) {
        return ec;
      }
      error_code ignored;
      acceptor.close(ignored);
    }
    acceptor.open(tcp::v4(), ec);
    if (ec) {
      return ec;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), number), ec);
    return ec;
  }

  // The acceptor and its timer run on a strand: accepting resumes from any session's thread.
  void Accept() {
    if (shared.draining) return;
    acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  // A failing accept (out of file descriptors, say) is retried after a growing pause, so the
  // server neither spins nor gives up.
  void OnAccept(error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || shared.draining) {
      return;
    }
    if (ec) {
      acceptPause = acceptPause == 0ms
                        ? std::chrono::milliseconds(kAcceptPauseFirst)
                        : std::min<std::chrono::milliseconds>(acceptPause * 2, kAcceptPauseMax);
      shared.log.Log("http: Accept error: " + ec.message() + "; retrying in " +
                     std::to_string(acceptPause.count()) + "ms");
      acceptTimer.expires_after(acceptPause);
      acceptTimer.async_wait([this](error_code timerError) {
        if (!timerError) {
          Accept();
        }
      });
      return;
    }
    acceptPause = 0ms;
    if (StartSession(std::move(socket))) {
      Accept();
    }
  }

  // Returns false when this connection filled the last place: accepting waits for one to end.
  bool StartSession(tcp::socket socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) {
      return true;  // gone already
    }
    bool full = false;
    auto ticket = admission.Admit(peer.address(), full);
    if (!ticket) {
      shared.floods.perAddress.Log(
          "http: connection closed: too many connections from one address");
      socket.close(ec);
      return true;
    }
    const int fd = socket.native_handle();
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    try {
      if (shared.tls != nullptr) {
        std::make_shared<SilentConnection>(std::move(socket), std::move(*ticket), shared)->Start();
      } else {
        std::make_shared<Session<tcp::socket>>(std::move(socket), std::move(*ticket), shared,
                                               Clock::now())
            ->Start();
      }
    } catch (const std::exception& e) {
      // Out of memory for this one connection; the next may fare better.
      shared.log.Log(std::string("http: connection dropped: ") + e.what());
    }
    return !full;
  }

  // For a spare thread: one handler at most, or none when `time` passes idle.
  std::size_t RunOneFor(std::chrono::nanoseconds time) {
    try {
      return ioc.run_one_for(time);
    } catch (const std::exception& e) {
      shared.log.Log(std::string("http: ") + e.what());
    } catch (...) {
      shared.log.Log("http: unknown failure");
    }
    return 1;
  }

  void Run() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        shared.log.Log(std::string("http: ") + e.what());
      } catch (...) {
        shared.log.Log("http: unknown failure");
      }
    }
  }

  // Declared before the io_context: sessions it destroys still give their tickets and their
  // buffers back.
  Shared shared;
  TlsSocketMethod tlsMethod;
  BufferBudget buffers;
  Admission admission;
  asio::io_context ioc;
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  asio::steady_timer acceptTimer{acceptor.get_executor()};
  std::chrono::milliseconds acceptPause{0};
  std::uint16_t port = 0;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpListener::~HttpListener() = default;

std::expected<std::unique_ptr<HttpListener>, std::string> HttpListener::Listen(
    std::string_view port, std::int64_t bodyLimit, Handler handler, const Logger& log,
    const ConnectionLimits& limits, SinkFor sinkFor, ExchangeObserver* metrics,
    const TlsCredentials* tls) {
  return ListenOn("", port, bodyLimit, std::move(handler), log, limits, std::move(sinkFor), metrics,
                  tls);
}

std::expected<std::unique_ptr<HttpListener>, std::string> HttpListener::ListenOn(
    std::string_view host, std::string_view port, std::int64_t bodyLimit, Handler handler,
    const Logger& log, const ConnectionLimits& limits, SinkFor sinkFor, ExchangeObserver* metrics,
    const TlsCredentials* tls) {
  std::optional<asio::ip::address> ip;
  if (!host.empty()) {
    error_code ec;
    ip = host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                             : asio::ip::make_address(host, ec);
    if (ec) return std::unexpected("listen tcp " + std::string(host) + ": invalid address");
  }
  const std::string address =
      (ip && ip->is_v6() ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
      std::string(port);
  const auto number = PortNumber(port);
  if (!number) {
    return std::unexpected("listen tcp " + address + ": " + number.error());
  }
  auto impl = std::make_unique<Impl>(bodyLimit, limits, std::move(handler), log, std::move(sinkFor),
                                     metrics, tls);
  if (const error_code ec = ip ? impl->BindTo(*ip, *number) : impl->Bind(*number)) {
    return std::unexpected("listen tcp " + address + ": bind: " + ec.message());
  }
  error_code ec;
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected("listen tcp " + address + ": listen: " + ec.message());
  }
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->Accept();
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

std::uint16_t HttpListener::Port() const { return impl_->port; }

void HttpListener::Serve() {
  // Work is guaranteed by the pending accept; the guard keeps run() alive regardless.
  auto work = asio::make_work_guard(impl_->ioc);
  const std::size_t threads = std::max(2u, std::thread::hardware_concurrency());
  BlockingMonitor::Settings settings;
  settings.threads = threads;
  settings.maxThreads = threads + kMaxSpareThreads;
  BlockingMonitor monitor(settings,
                          [this](std::chrono::nanoseconds time) { return impl_->RunOneFor(time); });
  std::vector<std::thread> own;
  own.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) {
    own.emplace_back([this, &monitor] {
      const BlockingMonitor::Worker worker(monitor);
      impl_->Run();
    });
  }
  {
    const BlockingMonitor::Worker worker(monitor);
    impl_->Run();
  }
  for (auto& thread : own) {
    thread.join();
  }
  monitor.Stop();
}

void HttpListener::Stop() { impl_->ioc.stop(); }

std::size_t HttpListener::Drain(std::chrono::nanoseconds timeout) {
  Impl& impl = *impl_;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  if (!impl.shared.draining.exchange(true)) {
    impl.admission.Close();
    asio::post(impl.acceptor.get_executor(), [&impl] {
      error_code ignored;
      impl.acceptor.close(ignored);
      impl.acceptTimer.cancel();
    });
    for (const auto& session : impl.shared.sessions.Live()) {
      session->PostDraining();
    }
  }
  return impl.admission.WaitForNone(deadline);
}

std::size_t HttpListener::OpenConnections() const { return impl_->admission.Open(); }

}  // namespace korvel::server
