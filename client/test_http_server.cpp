/*
 * Serves HTTP on loopback for tests, with raw sockets and one background thread.
 * LoopbackAcceptor's thread polls the listening socket and a stop event, and passes each accepted
 * connection to a callback; for TestHttpServer that callback reads the request, records it, asks
 * the handler for the answer and sends it. The connection count and the recorded requests are
 * shared with the test's thread, each behind a mutex.
 */
#include "client/test_http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/loopback.hpp"

namespace korvel::client::testing {

namespace {

constexpr int kIoTimeoutMs = 5000;

// Binds to port 0 and reads the kernel's choice back into `port`. On failure `port` keeps its
// value and the descriptor, which may be -1, still goes to the caller, who owns it either way.
int ListenOnLoopback(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = korvel::testing::LoopbackAddress(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return fd;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A timeout and a poll error both give false. The limit holds for each wait, so a slow but steady
// peer may take longer in total.
bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, kIoTimeoutMs) == 1;
}

// Buffered reading of one connection, each wait bounded.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  bool Line(std::string& line) {
    for (;;) {
      if (const std::size_t end = buffer_.find("\r\n"); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      if (!More()) return false;
    }
  }
  bool Bytes(std::size_t n, std::string& out) {
    while (buffer_.size() < n) {
      if (!More()) return false;
    }
    // Appends, so the chunks of a chunked body add up in `out`; bytes beyond n stay buffered for
    // the next call.
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
  }

 private:
  bool More() {
    char chunk[65536];
    if (!WaitFor(fd_, POLLIN)) return false;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
};

bool ReadRequest(Reader& in, ReceivedRequest& request) {
  std::string line;
  if (!in.Line(line)) return false;
  const std::size_t a = line.find(' ');
  const std::size_t b = line.rfind(' ');
  // "POST /upload HTTP/1.1" has its spaces at 4 and 12, so the target is the 7 characters from 5.
  // A single space means that the version is absent.
  if (a == std::string::npos || a == b) return false;
  request.method = line.substr(0, a);
  request.target = line.substr(a + 1, b - a - 1);
  while (in.Line(line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers[name] = value;
  }
  if (request.headers.contains("transfer-encoding")) {
    for (;;) {
      if (!in.Line(line)) return false;
      // Parsing stops at the first character that is not a hex digit, so "1a;x=y" gives 26 and the
      // extension is ignored.
      const std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        while (in.Line(line) && !line.empty()) {
        }
        return true;
      }
      // The extra Line consumes the line break that follows the chunk's data; left there, it would
      // be read as the next size.
      if (!in.Bytes(size, request.body) || !in.Line(line)) return false;
    }
  }
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    return in.Bytes(std::strtoul(it->second.c_str(), nullptr, 10), request.body);
  }
  return true;
}

}  // namespace

// `extraHeaders` is pasted in as it stands, so each header in it must end with "\r\n" or it would
// run into the Connection line.
std::string Answer(std::string_view statusLine, std::string_view body,
                   std::string_view extraHeaders) {
  std::string out(statusLine);
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extraHeaders;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

LoopbackAcceptor::LoopbackAcceptor(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listenFd_ = ListenOnLoopback(port_, 16);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since Run polls both descriptors at once.
  thread_ = std::thread([this] { Run(); });
}

LoopbackAcceptor::~LoopbackAcceptor() {
  const std::uint64_t one = 1;
  // Nothing reads the event, so it stays set: a stop that arrives while a connection is being
  // served is seen at the next poll. The join comes before the closes, so the thread never polls a
  // closed descriptor.
  [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

int LoopbackAcceptor::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void LoopbackAcceptor::Run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
      return;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      {
        // The lock ends before serve_ runs, so connections() does not block while a connection is
        // held open.
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      serve_(fd);
      ::close(fd);
    }
  }
}

TestHttpServer::TestHttpServer(Handler handler, AfterAnswer after)
    : handler_(std::move(handler)),
      after_(after),
      acceptor_([this](int fd) { HandleConnection(fd); }) {}

std::string TestHttpServer::url() const { return korvel::testing::LoopbackUrl(port()); }

std::vector<ReceivedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpServer::HandleConnection(int fd) {
  Reader in(fd);
  ReceivedRequest request;
  if (!ReadRequest(in, request)) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is sent, so a client that has its answer will find its request in
    // requests().
    requests_.push_back(request);
  }
  const std::string answer = handler_(request);
  for (std::size_t sent = 0; sent < answer.size();) {
    if (!WaitFor(fd, POLLOUT)) return;
    // May take only part of the answer, hence the loop. MSG_NOSIGNAL turns a client that has
    // already gone into an error here, where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  if (after_ == AfterAnswer::kClose) {
    ::shutdown(fd, SHUT_WR);
  }
  // Let the client see the end of the answer before the socket goes away; a held connection
  // stays open until the client gives up.
  char sink[4096];
  while (WaitFor(fd, POLLIN) && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

SilentListener::SilentListener() { fd_ = ListenOnLoopback(port_, 8); }

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace korvel::client::testing
