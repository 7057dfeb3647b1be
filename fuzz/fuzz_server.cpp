// Raw bytes into the drop service over a real loopback connection: the listener, router and
// handlers run exactly as behind a socket in production. The listener starts once per process,
// with its storage in a temporary directory; each input is one connection that sends the bytes,
// half-closes and reads until the server closes.
//
// Beyond the sanitizers, an input fails when the server does not close within kAnswerDeadline
// after the client's end of data, when anything but an HTTP/1.1 status line comes back, or when
// an answer carries the bytes of a file outside the storage directory (unless the request did:
// a redirect repeats the path it was asked for).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "server/app/config.hpp"
#include "server/drop/router.hpp"
#include "server/http/http_listener.hpp"
#include "server/store/directory/directory_store.hpp"
#include "tests/support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMaxFileSize = 4096;
constexpr auto kAnswerDeadline = std::chrono::seconds(10);

// Fixed entries of the storage directory, recreated before each input: a small drop (answered
// with a declared length), a large one (answered chunked, or close-delimited for HTTP/1.0), a
// directory and a link to a file outside, both named like drops.
constexpr std::string_view kSmallDrop = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kLargeDrop = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kDirectory = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kLink = "44444444-4444-4444-8444-444444444444";
// The contents of the file outside storage; no answer may ever contain them.
constexpr std::string_view kOutsideMarker = "outside-storage-7f3a9c2e51d04b68";

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "fuzz_server: %s\n", why);
  std::abort();
}

// For a failed system call: what it was and the error it gave.
[[noreturn]] void FailCall(const char* why) {
  std::fprintf(stderr, "fuzz_server: %s: %s\n", why, std::strerror(errno));
  std::abort();
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    FailCall("cannot write a fixture file");
  }
  ::close(fd);
}

class Service {
 public:
  Service() {
    char pattern[] = "/tmp/korvel-fuzz-server-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) FailCall("mkdtemp failed");
    root_ = pattern;
    storage_ = root_ / "storage";
    fs::create_directory(storage_);
    WriteFile(root_ / "outside", kOutsideMarker);
    config_ = korvel::server::Config{"", storage_.string(), kMaxFileSize, "24h"};
    store_ = korvel::server::DirectoryStore::Open(storage_.string()).value();

    auto listener = korvel::server::HttpListener::Listen(
        "", config_.MaxFileSize,
        [this](const korvel::server::Request& request) {
          return korvel::server::Dispatch(request, *store_, log_);
        },
        log_);
    if (!listener) Fail(listener.error().c_str());
    listener_ = std::move(*listener);
    std::thread([this] { listener_->Serve(); }).detach();
  }

  std::uint16_t port() const { return listener_->Port(); }

  // Uploads of the previous input go; the fixed entries come back as they were.
  void Reset() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(storage_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name != kDirectory && name != kLink) fs::remove_all(entry.path(), ec);
    }
    WriteFile(storage_ / kSmallDrop, "a small drop\n");
    std::string large(3000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    WriteFile(storage_ / kLargeDrop, large);
    fs::create_directory(storage_ / kDirectory, ec);
    if (!fs::is_symlink(storage_ / kLink))
      fs::create_symlink(root_ / "outside", storage_ / kLink, ec);
  }

  void RemoveFiles() const {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
  fs::path storage_;
  korvel::server::Config config_;
  std::unique_ptr<korvel::server::DirectoryStore> store_;
  korvel::server::Logger log_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  std::unique_ptr<korvel::server::HttpListener> listener_;
};

// Never destroyed: the listener's threads run until the process ends.
Service* service = nullptr;

// Connects without blocking: libFuzzer's timeout alarm interrupts a blocking connect on a busy
// machine, where the handshake is not done at once, and the connection then goes on alone.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) FailCall("socket failed");
  const sockaddr_in address = korvel::testing::LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) FailCall("connect to the listener failed");
  pollfd writable{fd, POLLOUT, 0};
  const auto deadline = Clock::now() + kAnswerDeadline;
  while (::poll(&writable, 1, 100) <= 0) {
    if (Clock::now() > deadline) Fail("the listener did not take the connection");
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    errno = error;
    FailCall("connect to the listener failed");
  }
  return fd;
}

// Sends `input` while reading what comes back (so a server answering pipelined requests never
// waits on a full socket), half-closes, then reads until the server closes.
std::string Exchange(int fd, std::string_view input) {
  std::string answer;
  bool sending = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  const auto deadline = Clock::now() + kAnswerDeadline;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) Fail("the server kept the connection open after the client's end of data");
    pollfd events{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&events, 1, static_cast<int>(left)) < 0 && errno != EINTR) FailCall("poll failed");
    if (sending && (events.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t sent = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (sent > 0) input.remove_prefix(static_cast<std::size_t>(sent));
      if (sent < 0 && errno != EAGAIN && errno != EINTR) input = {};  // the server closed
      if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (events.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return answer;
      if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  service = new Service();
  std::atexit([] { service->RemoveFiles(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  service->Reset();
  const int fd = Connect(service->port());
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string answer = Exchange(fd, input);
  ::close(fd);
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) Fail("an answer without a status line");
  if (answer.find(kOutsideMarker) != std::string::npos &&
      input.find(kOutsideMarker) == std::string_view::npos) {
    Fail("a file outside storage was served");
  }
  return 0;
}
