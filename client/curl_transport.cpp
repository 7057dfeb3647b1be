#include "client/curl_transport.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/text_escape.hpp"

namespace korvel::client {

namespace {

constexpr int kMaxRedirects = 10;
// Bodies move in pieces of up to this many bytes: large drops go with a quarter of the calls (and
// wake-ups) the library's default pieces take, for a few hundred KiB of memory.
constexpr long kTransferBuffer = 256 * 1024;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header's value as a count of bytes; -1 for anything but decimal digits that fit.
std::int64_t Count(std::string_view text) {
  const std::string_view value = Trimmed(text);
  if (value.empty() || value.size() > 18) {
    return -1;
  }
  std::int64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') {
      return -1;
    }
    n = n * 10 + (c - '0');
  }
  return n;
}

// A header's value as an HTTP date; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> HttpDate(std::string_view text) {
  const std::string value(Trimmed(text));
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(when);
}

bool FollowedRedirect(int status, bool post) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return true;
    case 307:
    case 308:
      return !post;  // the body cannot be sent again
    default:
      return false;
  }
}

// One request and its answer on one handle.
struct Exchange {
  bool post = false;
  const BodySource* body = nullptr;
  const DownloadSink* sink = nullptr;
  std::size_t answerLimit = 0;  // for an answer kept in `answer.body`
  std::chrono::steady_clock::time_point lastReceived = std::chrono::steady_clock::now();
  std::int64_t received = 0;  // bytes of heads and bodies so far

  Response answer;  // the answer whose head is being read or was read last
  bool sawLocation = false;
  bool headDone = false;  // the head of a final (not 1xx) answer is complete
  bool redirect = false;  // that answer is a redirect we follow
  bool wantBody = true;

  void StatusLine(std::string_view line) {
    answer = Response{};
    sawLocation = false;
    headDone = false;
    // The text after the protocol version and the spaces behind it, as sent.
    const std::size_t space = line.find(' ');
    std::string_view text =
        space == std::string_view::npos ? std::string_view{} : line.substr(space);
    while (text.starts_with(' ')) text.remove_prefix(1);
    while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
    answer.statusText = std::string(text);
    int code = 0;
    for (std::size_t i = 0; i < 3 && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      code = code * 10 + (text[i] - '0');
    }
    answer.status = code;
  }

  void HeaderLine(std::string_view line) {
    if (StartsWithIgnoringCase(line, "content-length:")) {
      const std::int64_t n = Count(line.substr(15));
      if (n >= 0 && answer.contentLength != -2) {
        answer.contentLength = n;
      }
    } else if (StartsWithIgnoringCase(line, "korvel-max-size:")) {
      answer.maxUploadSize = Count(line.substr(16));
    } else if (StartsWithIgnoringCase(line, "korvel-expires:")) {
      answer.expires = HttpDate(line.substr(15));
    } else if (StartsWithIgnoringCase(line, "transfer-encoding:")) {
      answer.contentLength = -2;  // the body is framed otherwise: its length is unknown
    } else if (StartsWithIgnoringCase(line, "location:")) {
      sawLocation = true;
    }
  }

  void EndOfHead() {
    if (answer.status >= 100 && answer.status < 200) {
      return;  // an interim answer; the real one follows
    }
    if (answer.contentLength < -1) {
      answer.contentLength = -1;
    }
    headDone = true;
    redirect = sawLocation && FollowedRedirect(answer.status, post);
    if (!redirect && sink != nullptr) {
      wantBody = sink->onHead(answer);
    }
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.lastReceived = std::chrono::steady_clock::now();
  ex.received += static_cast<std::int64_t>(size * count);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex.StatusLine(line);
  } else if (ex.headDone) {
    // Trailers after a chunked body: nothing we use.
  } else if (line == "\r\n" || line == "\n") {
    ex.EndOfHead();
  } else {
    ex.HeaderLine(line);
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.lastReceived = std::chrono::steady_clock::now();
  const std::size_t n = size * count;
  ex.received += static_cast<std::int64_t>(n);
  if (!ex.headDone || ex.redirect) {
    return n;  // a redirect's body is of no interest
  }
  if (ex.sink == nullptr) {
    const std::size_t room = ex.answerLimit - ex.answer.body.size();
    ex.answer.body.append(data, std::min(n, room));
    return n <= room ? n : 0;  // 0 ends the transfer
  }
  if (!ex.wantBody || !ex.sink->onData(std::string_view(data, n))) {
    return 0;
  }
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = (*ex.body)(std::span<char>(buffer, size * count));
  return n == kAbortBody ? CURL_READFUNC_ABORT : n;
}

// Watches the rate of a download: whether, over the last `slowTime` or a little more, fewer bytes
// arrived than `slowRate` a second. Counts from the first byte received; before it, only the
// limit on silence applies. A span in which nothing at all arrived is silence, and left to that
// limit as well.
class RateWatch {
 public:
  explicit RateWatch(const TransportLimits& limits) : limits_(limits) {}

  bool TooSlow(std::chrono::steady_clock::time_point now, std::int64_t received) {
    if (received == 0 || limits_.slowTime.count() <= 0) {
      return false;
    }
    // Samples of the count, at most one each 64th of the span, so that the window slides.
    const auto spacing = std::max(limits_.slowTime / 64, std::chrono::milliseconds(1));
    if (samples_.empty() || now - samples_.back().first >= spacing) {
      samples_.emplace_back(now, received);
    }
    // The base is the newest sample at least the span old.
    while (samples_.size() >= 2 && now - samples_[1].first >= limits_.slowTime) {
      samples_.pop_front();
    }
    const auto& [since, then] = samples_.front();
    if (now - since < limits_.slowTime || received == then) {
      return false;
    }
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    return (received - then) * 1000 < limits_.slowRate * span;
  }

 private:
  const TransportLimits& limits_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> samples_;
};

// The sockets of one request, opened and closed through us so that the request loop can tell
// when the TCP connection is up and the TLS handshake has begun.
struct Sockets {
  std::vector<curl_socket_t> open;

  bool AnyConnected() const {
    return std::any_of(open.begin(), open.end(), [](curl_socket_t fd) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    });
  }
};

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) {
    static_cast<Sockets*>(user)->open.push_back(fd);
  }
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  auto& open = static_cast<Sockets*>(user)->open;
  open.erase(std::remove(open.begin(), open.end(), fd), open.end());
  return ::close(fd);
}

// Sets options one after another; the first refusal is kept and the rest are skipped.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename T>
  void Set(CURLoption option, T value) {
    if (result_ == CURLE_OK) {
      result_ = curl_easy_setopt(easy_, option, value);
    }
  }
  CURLcode Result() const { return result_; }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

TransportErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return TransportErrorKind::kTls;
    default:
      return TransportErrorKind::kConnection;
  }
}

TransportCause CauseOf(CURL* easy, CURLcode code) {
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    return TransportCause::kUntrustedCertificate;
  }
  long osError = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
  return code == CURLE_COULDNT_CONNECT && osError == ECONNREFUSED ? TransportCause::kRefused
                                                                  : TransportCause::kOther;
}

// "60s", or "250ms" for a time that is no whole number of seconds.
std::string DurationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s"
                               : std::to_string(d.count()) + "ms";
}

// "1 KiB/s", or "100 bytes/s" for a rate that is no whole number of KiB.
std::string RateText(std::int64_t bytesPerSecond) {
  return bytesPerSecond % 1024 == 0 && bytesPerSecond > 0
             ? std::to_string(bytesPerSecond / 1024) + " KiB/s"
             : std::to_string(bytesPerSecond) + " bytes/s";
}

// The library's failure text, with the operating system's reason where the library leaves it out
// (its text says that connecting failed but not why).
std::string FailureText(CURL* easy, CURLcode result, const char* errorText) {
  std::string cause = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
  long osError = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
  if (osError != 0) {
    const std::string reason = std::strerror(static_cast<int>(osError));
    if (cause.find(reason) == std::string::npos) {
      cause += " (" + reason + ")";
    }
  }
  return cause;
}

}  // namespace

struct CurlTransport::Request {
  const Headers* headers = nullptr;
  bool headOnly = false;
  const std::string* contentType = nullptr;  // with `body`, for a POST
  const BodySource* body = nullptr;
  std::size_t answerLimit = 0;
  const DownloadSink* sink = nullptr;  // for a GET
};

std::string ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

CurlTransport::CurlTransport(TransportLimits limits, EnvLookup env,
                             std::vector<std::string> fixedAddresses, std::string caFile)
    : limits_(limits),
      env_(std::move(env)),
      fixedAddresses_(std::move(fixedAddresses)),
      caFile_(std::move(caFile)) {
  GlobalInit();
}

std::expected<Response, TransportError> CurlTransport::Post(const std::string& url,
                                                            const std::string& contentType,
                                                            const Headers& headers,
                                                            const BodySource& body,
                                                            std::size_t answerLimit) {
  return Perform("Post", url,
                 Request{.headers = &headers,
                         .contentType = &contentType,
                         .body = &body,
                         .answerLimit = answerLimit});
}

std::expected<Response, TransportError> CurlTransport::Get(const std::string& url,
                                                           const Headers& headers,
                                                           const DownloadSink& sink) {
  return Perform("Get", url, Request{.headers = &headers, .sink = &sink});
}

std::expected<Response, TransportError> CurlTransport::Head(const std::string& url,
                                                            const Headers& headers) {
  return Perform("Head", url, Request{.headers = &headers, .headOnly = true});
}

namespace {

// One request and everything its handles call back into, which must outlive them (hence owned
// together, the handles declared last).
struct Attempt {
  enum class Outcome { kDone, kHandshakeTimedOut, kStalled, kTooSlow };

  Exchange ex;
  bool headOnly = false;
  char errorText[CURL_ERROR_SIZE] = {};
  Sockets sockets;
  List headers;
  List fixed;
  Easy easy{curl_easy_init()};
  Multi multi{curl_multi_init()};
  CURLcode result = CURLE_OK;

  // Sets the handle up for `url`; the first option the library refuses is returned.
  CURLcode Setup(const RequestURL& url, const ProxyChoice& proxy, const TransportLimits& limits,
                 const std::string* contentType, const Headers& extraHeaders,
                 const std::vector<std::string>& fixedAddresses) {
    CURL* h = easy.get();
    Options o(h);
    o.Set(CURLOPT_URL, url.wire.c_str());
    o.Set(CURLOPT_PROTOCOLS_STR, "http,https");
    o.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    o.Set(CURLOPT_PATH_AS_IS, 1L);  // the path goes out as formed, ".." and "//" included
    o.Set(CURLOPT_NOSIGNAL, 1L);
    o.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    o.Set(CURLOPT_FOLLOWLOCATION, 0L);
    o.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    o.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    // An explicit proxy setting (even "", meaning none) keeps the library from reading the
    // environment by its own rules.
    o.Set(CURLOPT_PROXY, proxy.proxy.c_str());
    o.Set(CURLOPT_NOPROXY, proxy.noProxy.c_str());
    o.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    o.Set(CURLOPT_ERRORBUFFER, errorText);
    o.Set(CURLOPT_FORBID_REUSE, 1L);  // one request per handle: nothing to keep open
    o.Set(CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    o.Set(CURLOPT_OPENSOCKETDATA, &sockets);
    o.Set(CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    o.Set(CURLOPT_CLOSESOCKETDATA, &sockets);
    o.Set(CURLOPT_HEADERFUNCTION, OnHeader);
    o.Set(CURLOPT_HEADERDATA, &ex);
    o.Set(CURLOPT_WRITEFUNCTION, OnBody);
    o.Set(CURLOPT_WRITEDATA, &ex);
    for (const std::string& entry : fixedAddresses) {
      fixed.reset(curl_slist_append(fixed.release(), entry.c_str()));
    }
    if (fixed) {
      o.Set(CURLOPT_RESOLVE, fixed.get());
    }
    for (const auto& [name, value] : extraHeaders) {
      const std::string line = name + ": " + value;
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    if (ex.post) {
      const std::string type = "Content-Type: " + *contentType;
      curl_slist* list = curl_slist_append(headers.release(), type.c_str());
      list = curl_slist_append(list, "Transfer-Encoding: chunked");
      // Stream the body at once instead of waiting for a "100 Continue".
      list = curl_slist_append(list, "Expect:");
      headers.reset(list);
      o.Set(CURLOPT_POST, 1L);
      o.Set(CURLOPT_UPLOAD_BUFFERSIZE, kTransferBuffer);
      o.Set(CURLOPT_READFUNCTION, OnRead);
      o.Set(CURLOPT_READDATA, &ex);
    } else if (headOnly) {
      o.Set(CURLOPT_NOBODY, 1L);
    } else {
      o.Set(CURLOPT_HTTPGET, 1L);
      o.Set(CURLOPT_BUFFERSIZE, kTransferBuffer);
    }
    if (headers) {
      o.Set(CURLOPT_HTTPHEADER, headers.get());
    }
    return o.Result();
  }

  // Runs the request to its end, or until the TLS handshake or a download goes on too long or
  // too slowly. Driven through the multi interface so that those can be given their own limits.
  Outcome Drive(const TransportLimits& limits, bool https) {
    CURL* h = easy.get();
    std::optional<std::chrono::steady_clock::time_point> handshakeStart;
    RateWatch rate(limits);
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        return Outcome::kDone;
      }
      int queued = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) {
        return Outcome::kDone;
      }
      const auto now = std::chrono::steady_clock::now();
      if (ex.sink != nullptr && now - ex.lastReceived > limits.stall) {
        return Outcome::kStalled;
      }
      if (ex.sink != nullptr && rate.TooSlow(now, ex.received)) {
        return Outcome::kTooSlow;
      }
      if (https) {
        // The library sets its own connect time only once TLS is up as well, so look at the
        // socket itself.
        curl_off_t secured = 0;
        curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &secured);
        if (secured == 0 && sockets.AnyConnected()) {
          if (!handshakeStart) {
            handshakeStart = now;
          } else if (now - *handshakeStart > limits.tlsHandshake) {
            return Outcome::kHandshakeTimedOut;
          }
        }
      }
      curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
  }
};

}  // namespace

std::expected<Response, TransportError> CurlTransport::Perform(const char* op,
                                                               const std::string& firstURL,
                                                               const Request& request) {
  std::string url = firstURL;
  bool post = request.body != nullptr;
  // The origin of the first URL, and whether every request so far has gone to it: the caller's
  // headers go only there.
  std::optional<RequestURL> origin;
  bool stayedHome = true;
  const Headers noHeaders;
  for (int redirects = 0;; ++redirects) {
    const auto fail = [&](TransportErrorKind kind, std::string_view cause) {
      return std::unexpected(
          TransportError{kind, std::string(op) + " " + Quote(url) + ": " + std::string(cause)});
    };
    auto parsed = ParseRequestURL(url);
    if (!parsed) {
      return std::unexpected(
          TransportError{TransportErrorKind::kUrl, "parse " + Quote(url) + ": " + parsed.error()});
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return fail(TransportErrorKind::kUrl, "unsupported protocol scheme " + Quote(parsed->scheme));
    }
    if (parsed->host.empty()) {
      return fail(TransportErrorKind::kUrl, "no host in request URL");
    }
    if (!origin) {
      origin = *parsed;
    }
    stayedHome = stayedHome && SameOrigin(*origin, *parsed);

    Attempt attempt;
    Exchange& ex = attempt.ex;
    ex.post = post;
    ex.body = request.body;
    ex.sink = request.sink;
    ex.answerLimit = request.answerLimit;
    attempt.headOnly = request.headOnly;
    if (!attempt.easy || !attempt.multi) {
      return fail(TransportErrorKind::kSetup, "cannot set up the HTTP client");
    }
    CURL* h = attempt.easy.get();
    CURLcode set = attempt.Setup(*parsed, ChooseProxy(*parsed, env_), limits_, request.contentType,
                                 stayedHome ? *request.headers : noHeaders, fixedAddresses_);
    if (set == CURLE_OK && !caFile_.empty())
      set = curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    if (set != CURLE_OK) {
      return fail(TransportErrorKind::kSetup,
                  std::string("cannot set up the HTTP client: ") + curl_easy_strerror(set));
    }
    if (curl_multi_add_handle(attempt.multi.get(), h) != CURLM_OK) {
      return fail(TransportErrorKind::kSetup, "cannot set up the HTTP client");
    }
    const Attempt::Outcome outcome = attempt.Drive(limits_, parsed->scheme == "https");
    curl_multi_remove_handle(attempt.multi.get(), h);

    if (outcome == Attempt::Outcome::kHandshakeTimedOut) {
      return fail(TransportErrorKind::kTls, "TLS handshake timed out");
    }
    if (outcome == Attempt::Outcome::kStalled) {
      return fail(TransportErrorKind::kConnection,
                  "nothing received for " + DurationText(limits_.stall));
    }
    if (outcome == Attempt::Outcome::kTooSlow) {
      return fail(TransportErrorKind::kConnection, "received under " + RateText(limits_.slowRate) +
                                                       " for " + DurationText(limits_.slowTime));
    }
    if (!ex.headDone) {
      if (attempt.result == CURLE_OK) {
        return fail(TransportErrorKind::kConnection, "the server sent no answer");
      }
      auto failed = fail(KindOf(attempt.result), FailureText(h, attempt.result, attempt.errorText));
      failed.error().cause = CauseOf(h, attempt.result);
      return failed;
    }
    if (!ex.redirect) {
      // A failure while reading the body leaves whatever arrived; that is the caller's to use.
      return std::move(ex.answer);
    }
    if (redirects == kMaxRedirects) {
      return fail(TransportErrorKind::kRedirects, "stopped after 10 redirects");
    }
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      return fail(TransportErrorKind::kRedirects, "the redirect's Location cannot be followed");
    }
    // A link given as https must not be taken down to plain text by whoever answers it.
    if (const auto to = ParseRequestURL(next);
        parsed->scheme == "https" && to && to->scheme == "http") {
      return fail(TransportErrorKind::kRedirects,
                  "refused a redirect from https to plain http (" + Quote(next) + ")");
    }
    url = next;
    post = false;
  }
}

}  // namespace korvel::client
