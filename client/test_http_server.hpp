// A tiny HTTP/1.1 server on 127.0.0.1 (port 0) for the client's tests: it reads each request
// (bodies with a declared length or chunked), asks the handler for the raw bytes of the answer,
// writes them and closes the connection. Raw answers let a test send exactly what a real server
// might: any status line, no declared length, redirects. One connection at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::client::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
};

class TestHttpServer {
 public:
  using Handler = std::function<std::string(const ReceivedRequest&)>;

  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<ReceivedRequest> requests() const;

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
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
