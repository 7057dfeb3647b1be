// A tiny HTTP/1.1 server on 127.0.0.1 (port 0) for the client's tests: it reads each request
// (bodies with a declared length or chunked), asks the handler for the raw bytes of the answer,
// writes them and closes the connection, or, when told to hold, keeps it open until the client
// closes it (5 s at most), like a server that stops sending. Raw answers let a test send exactly
// what a real server might: any status line, no declared length, redirects. One connection at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::client::testing {

// Accepts connections on 127.0.0.1 (port 0) on its own thread, one at a time, hands each to
// `serve` and closes it afterwards. Stops (and waits for the connection in hand) when destroyed.
class LoopbackAcceptor {
 public:
  explicit LoopbackAcceptor(std::function<void(int fd)> serve);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const;  // accepted so far

 private:
  void Run();

  std::function<void(int fd)> serve_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  int connections_ = 0;
  std::thread thread_;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
};

class TestHttpServer {
 public:
  using Handler = std::function<std::string(const ReceivedRequest&)>;

  enum class AfterAnswer { kClose, kHold };

  explicit TestHttpServer(Handler handler, AfterAnswer after = AfterAnswer::kClose);

  std::uint16_t port() const { return acceptor_.port(); }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<ReceivedRequest> requests() const;
  // Accepted so far, whether or not a request followed.
  int connections() const { return acceptor_.connections(); }

 private:
  void HandleConnection(int fd);

  Handler handler_;
  AfterAnswer after_;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  LoopbackAcceptor acceptor_;  // last: its thread uses the members above
};

// A raw answer with a declared length.
std::string Answer(std::string_view statusLine, std::string_view body,
                   std::string_view extraHeaders = {});

// A listening socket on 127.0.0.1 that never accepts: connections complete in the kernel and
// then hear nothing, like a server that hangs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace korvel::client::testing
