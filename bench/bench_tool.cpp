// What bench/run.sh needs and a shell does badly: free ports, thousands of sockets, concurrent
// uploads and a hundred thousand drop files. Only ever talks to 127.0.0.1.
//
//   free-port                      a loopback port that was free a moment ago
//   wait-port PORT PID SECONDS     waits until PORT accepts, while process PID is alive
//   store-drops DIR COUNT SIZE [AGE]
//                                  writes COUNT files of SIZE bytes named by fresh drop IDs
//                                  into DIR and prints the IDs, one a line; with AGE, each
//                                  file's modification time lies AGE seconds in the past
//   idle PORT COUNT                opens COUNT connections, has one request answered on each,
//                                  prints "ready", and holds them until standard input ends
//   uploads PORT COUNT SIZE MODE   COUNT concurrent uploads of SIZE bytes each, MODE "length"
//                                  (declared) or "chunked" (as the korvel client sends them);
//                                  prints the drop IDs, one a line, when every one was
//                                  answered 200
//   probe PORT ID SECONDS          for SECONDS, one connection alternating HEAD of drop ID and
//                                  GET of an unknown ID; prints "requests p50_us p99_us max_us"
//   healthz PORT SECONDS EVERY_MS  for SECONDS, a GET /healthz every EVERY_MS milliseconds, each
//                                  on a connection of its own, none waiting for another; prints
//                                  "start_ms latency_ms status" for each (start in wall-clock
//                                  milliseconds since the epoch), in order of start
//   hold PORT COUNT KIND [IDS]     opens COUNT connections left stalled in one state, prints
//                                  "ready", and holds them until standard input ends. KIND:
//                                  bare (nothing sent), tls (a finished TLS handshake, nothing
//                                  more), upload (a 1 MiB upload stopped after 70,000 bytes),
//                                  download (a GET of each drop ID in the file IDS, with nothing
//                                  read and a small receive buffer)
//
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "base/file_descriptor.hpp"
#include "server/store/drop_id.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/open_file_limit.hpp"

namespace {

using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "korvel_bench_tool: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

std::uint64_t Number(std::string_view text, const char* what) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    Die(std::string("not a number for ") + what + ": " + std::string(text));
  }
  return value;
}

using korvel::base::UniqueFd;

// A blocking connection to 127.0.0.1:port, or an owner of nothing.
UniqueFd ConnectTo(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) {
    DieErrno("socket");
  }
  const sockaddr_in address = korvel::testing::LoopbackAddress(port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      DieErrno("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Answer {
  int status = 0;
  std::string body;
};

// Reads one answer whose body has a declared length (all that the server sends for small
// bodies); the answer to a HEAD request has none, whatever its length field says.
Answer ReadAnswer(int fd, bool head = false) {
  std::string data;
  char chunk[4096];
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (headEnd != std::string::npos && data.size() >= headEnd + length) {
      break;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      Die("connection closed before the whole answer arrived");
    }
    data.append(chunk, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) {
      const std::size_t at = data.find("\r\n\r\n");
      if (at == std::string::npos) {
        continue;
      }
      headEnd = at + 4;
      const std::size_t field = data.find("Content-Length: ");
      if (!head && field != std::string::npos && field < headEnd) {
        length = static_cast<std::size_t>(std::strtoull(data.c_str() + field + 16, nullptr, 10));
      }
    }
  }
  if (data.size() < 12 || !data.starts_with("HTTP/1.")) {
    Die("not an HTTP answer");
  }
  return {std::atoi(data.c_str() + 9), data.substr(headEnd, length)};
}

int FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = korvel::testing::LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (!fd.IsOpen() ||
      ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    DieErrno("cannot find a free port");
  }
  std::printf("%u\n", ntohs(address.sin_port));
  return 0;
}

int WaitPort(std::uint16_t port, pid_t pid, std::uint64_t seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto pause = 1ms;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ConnectTo(port).IsOpen()) {
      return 0;
    }
    if (::kill(pid, 0) != 0) {
      Die("process " + std::to_string(pid) + " ended before port " + std::to_string(port) +
          " accepted");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 50ms);
  }
  Die("port " + std::to_string(port) + " did not accept in time");
}

int StoreDrops(const std::string& dir, std::uint64_t count, std::uint64_t size, std::uint64_t age) {
  // Looks like sealed text, as a real drop would.
  std::string body(size, 'A');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(i * 7919) % 64];
  }
  // The same time for every file; UTIME_OMIT keeps the access time as it is.
  const timespec dated[2] = {{0, UTIME_OMIT}, {::time(nullptr) - static_cast<time_t>(age), 0}};
  std::string ids;
  ids.reserve(count * 37);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string id = korvel::server::NewDropId();
    const std::string path = dir + "/" + id;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.IsOpen() || ::write(fd.Get(), body.data(), body.size()) != static_cast<ssize_t>(size)) {
      DieErrno("cannot write " + path);
    }
    if (age > 0 && ::futimens(fd.Get(), dated) != 0) DieErrno("cannot date " + path);
    ids += id;
    ids += '\n';
  }
  std::fwrite(ids.data(), 1, ids.size(), stdout);
  return 0;
}

int Idle(std::uint16_t port, std::uint64_t count) {
  korvel::testing::RaiseOpenFileLimit();
  // A small answer (korvel: no such drop; a static server: its file), and the connection stays
  // open.
  constexpr std::string_view kRequest =
      "GET /download/00000000-0000-4000-8000-000000000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<UniqueFd> connections;
  connections.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    UniqueFd fd = ConnectTo(port);
    if (!fd.IsOpen()) {
      DieErrno("connection " + std::to_string(i) + " failed");
    }
    SendAll(fd.Get(), kRequest);
    ReadAnswer(fd.Get());
    connections.push_back(std::move(fd));
  }
  std::printf("ready %zu\n", connections.size());
  std::fflush(stdout);
  char ignored[256];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  return 0;
}

int Uploads(std::uint16_t port, std::uint64_t count, std::uint64_t size, std::string_view mode) {
  const bool chunked = mode == "chunked";
  if (!chunked && mode != "length") {
    Die("mode must be length or chunked");
  }
  const std::string body(size, 'x');
  // Every upload is connected and has sent its head before any body byte moves, so that all
  // of them are in the server at once.
  std::barrier ready(static_cast<std::ptrdiff_t>(count));
  std::vector<Answer> answers(count);
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      UniqueFd fd = ConnectTo(port);
      if (!fd.IsOpen()) {
        DieErrno("connect");
      }
      std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
      SendAll(fd.Get(), head);
      ready.arrive_and_wait();
      if (!chunked) {
        SendAll(fd.Get(), body);
      } else {
        // 64 KiB pieces, the size the korvel client hands to its HTTP library.
        constexpr std::size_t kPiece = 64 * 1024;
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
          const std::size_t n = std::min(kPiece, body.size() - at);
          char line[32];
          const int lineLength = std::snprintf(line, sizeof line, "%zx\r\n", n);
          SendAll(fd.Get(), std::string_view(line, static_cast<std::size_t>(lineLength)));
          SendAll(fd.Get(), std::string_view(body).substr(at, n));
          SendAll(fd.Get(), "\r\n");
        }
        SendAll(fd.Get(), "0\r\n\r\n");
      }
      answers[i] = ReadAnswer(fd.Get());
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const Answer& answer : answers) {
    if (answer.status != 200) {
      Die("an upload was answered " + std::to_string(answer.status));
    }
    std::printf("%s\n", answer.body.c_str());
  }
  return 0;
}

// The latency a bystander sees: requests that need no slow storage work, on their own connection
// beside a load that does.
int Probe(std::uint16_t port, std::string_view id, std::uint64_t seconds) {
  UniqueFd fd = ConnectTo(port);
  if (!fd.IsOpen()) {
    DieErrno("connect");
  }
  const std::string head =
      "HEAD /download/" + std::string(id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  constexpr std::string_view kUnknown =
      "GET /download/00000000-0000-4000-8000-000000000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::int64_t> micros;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (bool heads = true; std::chrono::steady_clock::now() < end; heads = !heads) {
    const auto start = std::chrono::steady_clock::now();
    SendAll(fd.Get(), heads ? std::string_view(head) : kUnknown);
    const int status = ReadAnswer(fd.Get(), heads).status;
    micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count());
    if (status != (heads ? 200 : 404)) {
      Die((heads ? "HEAD of the drop was answered " : "GET of an unknown ID was answered ") +
          std::to_string(status));
    }
  }
  if (micros.empty()) {
    Die("no request finished");
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double share) {
    return micros[std::min(micros.size() - 1,
                           static_cast<std::size_t>(share * static_cast<double>(micros.size())))];
  };
  std::printf("%zu %lld %lld %lld\n", micros.size(), static_cast<long long>(at(0.5)),
              static_cast<long long>(at(0.99)), static_cast<long long>(micros.back()));
  return 0;
}

// One GET /healthz on a connection of its own, started at `start`.
struct HealthAnswer {
  std::chrono::system_clock::time_point start;
  std::chrono::microseconds latency{};
  int status = 0;
};

HealthAnswer AskHealth(std::uint16_t port) {
  HealthAnswer answer{std::chrono::system_clock::now(), {}, 0};
  const auto began = std::chrono::steady_clock::now();
  UniqueFd fd = ConnectTo(port);
  if (!fd.IsOpen()) DieErrno("connect");
  // A server that never answers ends the run instead of holding it.
  const timeval limit{120, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SendAll(fd.Get(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  answer.status = ReadAnswer(fd.Get()).status;
  answer.latency = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  return answer;
}

// Health checks started on a fixed beat, whatever the earlier ones wait for.
int Healthz(std::uint16_t port, std::uint64_t seconds, std::uint64_t everyMs) {
  const auto every = std::chrono::milliseconds(std::max<std::uint64_t>(everyMs, 1));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<HealthAnswer> answers(static_cast<std::size_t>(seconds * 1000 / every.count() + 1));
  std::vector<std::thread> askers;
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < answers.size() && next < end; ++i, next += every) {
    std::this_thread::sleep_until(next);
    askers.emplace_back([&answers, i, port] { answers[i] = AskHealth(port); });
  }
  for (auto& asker : askers) asker.join();
  answers.resize(askers.size());
  for (const HealthAnswer& answer : answers) {
    const auto startMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(answer.start.time_since_epoch())
            .count();
    std::printf("%lld %.1f %d\n", static_cast<long long>(startMs),
                static_cast<double>(answer.latency.count()) / 1000, answer.status);
  }
  return 0;
}

// One TLS handshake on `fd`, trusting anything: the memory it leaves in the server is measured,
// not the server's identity.
SSL* Handshake(SSL_CTX* context, int fd) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
    Die("TLS handshake failed");
  }
  return ssl;
}

std::vector<std::string> Lines(const std::string& path, std::uint64_t count) {
  std::vector<std::string> lines;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) DieErrno("cannot open " + path);
  char line[128];
  while (lines.size() < count && std::fgets(line, sizeof line, file) != nullptr) {
    lines.emplace_back(line, std::strcspn(line, "\n"));
  }
  std::fclose(file);
  if (lines.size() < count) Die("fewer than " + std::to_string(count) + " IDs in " + path);
  return lines;
}

int Hold(std::uint16_t port, std::uint64_t count, std::string_view kind, const std::string& ids) {
  korvel::testing::RaiseOpenFileLimit();
  const std::string upload =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n" +
      std::string(70000, 'x');
  std::vector<std::string> downloads;
  if (kind == "download") downloads = Lines(ids, count);
  SSL_CTX* context = kind == "tls" ? SSL_CTX_new(TLS_client_method()) : nullptr;
  std::vector<UniqueFd> connections;
  std::vector<SSL*> sessions;
  for (std::uint64_t i = 0; i < count; ++i) {
    UniqueFd fd = ConnectTo(port);
    if (!fd.IsOpen()) DieErrno("connection " + std::to_string(i) + " failed");
    if (kind == "tls") {
      sessions.push_back(Handshake(context, fd.Get()));
    } else if (kind == "upload") {
      SendAll(fd.Get(), upload);
    } else if (kind == "download") {
      const int small = 4096;
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      SendAll(fd.Get(), "GET /download/" + downloads[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    } else if (kind != "bare") {
      Die("kind must be bare, tls, upload or download");
    }
    connections.push_back(std::move(fd));
  }
  // Time for the server to take in what was sent.
  std::this_thread::sleep_for(1s);
  std::printf("ready %zu\n", connections.size());
  std::fflush(stdout);
  char ignored[256];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  for (SSL* ssl : sessions) SSL_free(ssl);
  if (context != nullptr) SSL_CTX_free(context);
  return 0;
}

std::uint16_t PortArg(const char* text) {
  const std::uint64_t port = Number(text, "port");
  if (port == 0 || port > 65535) {
    Die("bad port");
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::string_view command = args.empty() ? "" : args[0];
  if (command == "free-port" && args.size() == 1) {
    return FreePort();
  }
  if (command == "wait-port" && args.size() == 4) {
    return WaitPort(PortArg(argv[2]), static_cast<pid_t>(Number(args[2], "pid")),
                    Number(args[3], "seconds"));
  }
  if (command == "store-drops" && (args.size() == 4 || args.size() == 5)) {
    return StoreDrops(std::string(args[1]), Number(args[2], "count"), Number(args[3], "size"),
                      args.size() == 5 ? Number(args[4], "age") : 0);
  }
  if (command == "idle" && args.size() == 3) {
    return Idle(PortArg(argv[2]), Number(args[2], "count"));
  }
  if (command == "uploads" && args.size() == 5) {
    return Uploads(PortArg(argv[2]), Number(args[2], "count"), Number(args[3], "size"), args[4]);
  }
  if (command == "probe" && args.size() == 4) {
    return Probe(PortArg(argv[2]), args[2], Number(args[3], "seconds"));
  }
  if (command == "healthz" && args.size() == 4) {
    return Healthz(PortArg(argv[2]), Number(args[2], "seconds"), Number(args[3], "interval"));
  }
  if (command == "hold" && (args.size() == 4 || args.size() == 5)) {
    return Hold(PortArg(argv[2]), Number(args[2], "count"), args[3],
                args.size() == 5 ? std::string(args[4]) : std::string());
  }
  Die("usage: free-port | wait-port PORT PID SECONDS | store-drops DIR COUNT SIZE [AGE] | "
      "idle PORT COUNT | uploads PORT COUNT SIZE length|chunked | probe PORT ID SECONDS | "
      "healthz PORT SECONDS EVERY_MS | hold PORT COUNT bare|tls|upload|download [IDS]");
}
