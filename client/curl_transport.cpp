#include "client/curl_transport.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/text_escape.hpp"

namespace korvel::client {

namespace {

constexpr int kMaxRedirects = 10;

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

  Response answer;  // the answer whose head is being read or was read last
  bool sawLocation = false;
  bool headDone = false;  // the head of a final (not 1xx) answer is complete
  bool redirect = false;  // that answer is a redirect we follow
  bool wantBody = true;
  bool stoppedBySink = false;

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
      const std::string_view value = Trimmed(line.substr(15));
      std::int64_t n = 0;
      bool ok = !value.empty() && value.size() <= 18;
      for (const char c : value) {
        ok = ok && c >= '0' && c <= '9';
        n = n * 10 + (c - '0');
      }
      if (ok && answer.contentLength != -2) {
        answer.contentLength = n;
      }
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
  const std::size_t n = size * count;
  if (!ex.headDone || ex.redirect) {
    return n;  // a redirect's body is of no interest
  }
  if (ex.sink == nullptr) {
    ex.answer.body.append(data, n);
    return n;
  }
  if (!ex.wantBody) {
    ex.stoppedBySink = true;
    return 0;  // ends the transfer
  }
  ex.sink->onData(std::string_view(data, n));
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  return (*ex.body)(std::span<char>(buffer, size * count));
}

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

template <typename T>
void Set(CURL* easy, CURLoption option, T value) {
  curl_easy_setopt(easy, option, value);
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

CurlTransport::CurlTransport(TransportLimits limits, EnvLookup env)
    : limits_(limits), env_(std::move(env)) {
  GlobalInit();
}

std::expected<Response, std::string> CurlTransport::Post(const std::string& url,
                                                         const std::string& contentType,
                                                         const BodySource& body) {
  return Perform("Post", url, &contentType, &body, nullptr);
}

std::expected<Response, std::string> CurlTransport::Get(const std::string& url,
                                                        const DownloadSink& sink) {
  return Perform("Get", url, nullptr, nullptr, &sink);
}

std::expected<Response, std::string> CurlTransport::Perform(const char* op,
                                                            const std::string& firstURL,
                                                            const std::string* contentType,
                                                            const BodySource* body,
                                                            const DownloadSink* sink) {
  std::string url = firstURL;
  bool post = body != nullptr;
  for (int redirects = 0;; ++redirects) {
    const auto fail = [&](std::string_view cause) {
      return std::unexpected(std::string(op) + " " + Quote(url) + ": " + std::string(cause));
    };
    auto parsed = ParseRequestURL(url);
    if (!parsed) {
      return std::unexpected("parse " + Quote(url) + ": " + parsed.error());
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return fail("unsupported protocol scheme " + Quote(parsed->scheme));
    }
    if (parsed->host.empty()) {
      return fail("no host in request URL");
    }

    // Everything the handles call back into is declared first, so that it outlives them.
    Exchange ex;
    ex.post = post;
    ex.body = body;
    ex.sink = sink;
    char errorText[CURL_ERROR_SIZE] = {};
    const ProxyChoice proxy = ChooseProxy(*parsed, env_);
    Sockets sockets;
    List headers;
    Easy easy(curl_easy_init());
    Multi multi(curl_multi_init());
    if (!easy || !multi) {
      return fail("cannot set up the HTTP client");
    }

    CURL* h = easy.get();
    Set(h, CURLOPT_URL, parsed->wire.c_str());
    Set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    Set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Set(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as formed, ".." and "//" included
    Set(h, CURLOPT_NOSIGNAL, 1L);
    Set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    Set(h, CURLOPT_FOLLOWLOCATION, 0L);
    Set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    Set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // An explicit proxy setting (even "", meaning none) keeps the library from reading the
    // environment by its own rules.
    Set(h, CURLOPT_PROXY, proxy.proxy.c_str());
    Set(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    Set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Set(h, CURLOPT_ERRORBUFFER, errorText);
    Set(h, CURLOPT_FORBID_REUSE, 1L);  // one request per handle: nothing to keep open
    Set(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    Set(h, CURLOPT_OPENSOCKETDATA, &sockets);
    Set(h, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    Set(h, CURLOPT_CLOSESOCKETDATA, &sockets);
    Set(h, CURLOPT_HEADERFUNCTION, OnHeader);
    Set(h, CURLOPT_HEADERDATA, &ex);
    Set(h, CURLOPT_WRITEFUNCTION, OnBody);
    Set(h, CURLOPT_WRITEDATA, &ex);
    if (post) {
      const std::string type = "Content-Type: " + *contentType;
      curl_slist* list = curl_slist_append(nullptr, type.c_str());
      list = curl_slist_append(list, "Transfer-Encoding: chunked");
      // Stream the body at once instead of waiting for a "100 Continue".
      list = curl_slist_append(list, "Expect:");
      headers.reset(list);
      Set(h, CURLOPT_POST, 1L);
      Set(h, CURLOPT_HTTPHEADER, headers.get());
      Set(h, CURLOPT_READFUNCTION, OnRead);
      Set(h, CURLOPT_READDATA, &ex);
    } else {
      Set(h, CURLOPT_HTTPGET, 1L);
    }

    // Driven through the multi interface so that the TLS handshake can be given its own limit.
    curl_multi_add_handle(multi.get(), h);
    CURLcode result = CURLE_OK;
    bool handshakeTimedOut = false;
    std::optional<std::chrono::steady_clock::time_point> handshakeStart;
    for (bool done = false; !done;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) {
        break;
      }
      if (parsed->scheme == "https") {
        // The library sets its own connect time only once TLS is up as well, so look at the
        // socket itself.
        curl_off_t secured = 0;
        curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &secured);
        const auto now = std::chrono::steady_clock::now();
        if (secured == 0 && sockets.AnyConnected()) {
          if (!handshakeStart) {
            handshakeStart = now;
          } else if (now - *handshakeStart > limits_.tlsHandshake) {
            handshakeTimedOut = true;
            break;
          }
        }
      }
      curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi.get(), h);

    if (handshakeTimedOut) {
      return fail("TLS handshake timed out");
    }
    if (!ex.headDone) {
      if (result == CURLE_OK) {
        return fail("the server sent no answer");
      }
      std::string cause = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
      // The library's text says that connecting failed but not why.
      long osError = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
      if (osError != 0) {
        const std::string reason = std::strerror(static_cast<int>(osError));
        if (cause.find(reason) == std::string::npos) {
          cause += " (" + reason + ")";
        }
      }
      return fail(cause);
    }
    if (!ex.redirect) {
      // A failure while reading the body leaves whatever arrived; that is the caller's to use.
      return std::move(ex.answer);
    }
    if (redirects == kMaxRedirects) {
      return fail("stopped after 10 redirects");
    }
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      return fail("the redirect's Location cannot be followed");
    }
    url = next;
    post = false;
  }
}

}  // namespace korvel::client
