// A loopback TCP relay in front of a server, for end-to-end tests: it records every byte in
// both directions (what the server really receives) and can stop passing bytes one way after
// a budget, so that a test can act while a transfer is under way.
//
// Each accepted connection gets a fresh connection to the target and a thread of its own.
// When one side closes, the relay closes the other; a held side that goes away drops its
// peer too. Header-only: shared by several test files of one binary.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.hpp"

namespace korvel::testing {

// How many bytes a relayed connection passes each way before it holds that way.
struct RelayBudget {
  std::size_t toServer = std::numeric_limits<std::size_t>::max();
  std::size_t toClient = std::numeric_limits<std::size_t>::max();
};

class TcpRelay {
 public:
  // Listens on a free loopback port and relays each connection to 127.0.0.1:target; the
  // budget applies to each connection separately.
  explicit TcpRelay(std::uint16_t target, RelayBudget budget = {})
      : target_(target), budget_(budget) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(cut_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TcpRelay() {
    if (wake_[1] >= 0) {
      const char stop = 's';
      (void)!::write(wake_[1], &stop, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    for (const int fd : {listenFd_, wake_[0], wake_[1], cut_[0], cut_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return LoopbackUrl(port_); }

  // Everything the clients sent, and everything the server answered, in arrival order.
  std::string FromClients() const {
    std::lock_guard lock(mutex_);
    return fromClients_;
  }
  std::string FromServer() const {
    std::lock_guard lock(mutex_);
    return fromServer_;
  }

  // Ends every relayed connection (and any later one) at once, passing nothing more: each end
  // sees its connection closed, or reset where bytes were left unread. A held client that is
  // killed cannot say so itself, since its end of stream waits behind the bytes not taken.
  void Cut() {
    const char cut = 'c';
    (void)!::write(cut_[1], &cut, 1);
  }

  // Waits until some connection has used up a budget; false on timeout.
  bool WaitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return held_; });
  }

  // Waits until every connection accepted so far has ended; false on timeout.
  bool WaitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return active_ == 0; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++active_;
      }
      connections_.emplace_back([this, client] { Relay(client); });
    }
  }

  // One direction of one connection.
  struct Side {
    int from;
    int to;
    std::size_t left;  // bytes still to pass before holding
    std::string* record;
    bool open = true;  // false once its end of stream has been passed on
  };

  void Relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      Side sides[2] = {{client, server, budget_.toServer, &fromClients_},
                       {server, client, budget_.toClient, &fromServer_}};
      Pump(sides);
    }
    ::close(server);
    ::close(client);
    std::lock_guard lock(mutex_);
    --active_;
    changed_.notify_all();
  }

  void Pump(Side (&sides)[2]) {
    std::vector<char> buffer(64 * 1024);
    while (sides[0].open || sides[1].open) {
      pollfd fds[4];
      for (int i = 0; i < 2; ++i) {
        // A held side is only watched for its peer going away.
        const Side& side = sides[i];
        fds[i] = {side.open ? side.from : -1,
                  static_cast<short>(side.left > 0 ? POLLIN : POLLRDHUP), 0};
      }
      fds[2] = {wake_[0], POLLIN, 0};
      fds[3] = {cut_[0], POLLIN, 0};
      if (::poll(fds, 4, -1) < 0) continue;
      if (fds[2].revents != 0 || fds[3].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        Side& side = sides[i];
        const Side& other = sides[1 - i];
        if (!side.open || fds[i].revents == 0) continue;
        if (side.left == 0) return;  // held, and its peer hung up or failed
        const ssize_t got = ::recv(side.from, buffer.data(), std::min(buffer.size(), side.left), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;
        if (got == 0) {
          // A peer that leaves while the other way is held drops the whole exchange, as a
          // killed process's socket would.
          if (other.open && other.left == 0) return;
          side.open = false;
          ::shutdown(side.to, SHUT_WR);
          continue;
        }
        const auto count = static_cast<std::size_t>(got);
        side.left -= count;
        {
          std::lock_guard lock(mutex_);
          side.record->append(buffer.data(), count);
          if (side.left == 0) {
            held_ = true;
            changed_.notify_all();
          }
        }
        if (!SendAll(side.to, buffer.data(), count)) return;
      }
    }
  }

  static bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  std::uint16_t target_;
  RelayBudget budget_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};  // readable once the relay is being destroyed
  int cut_[2] = {-1, -1};   // readable once Cut() was called
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor, then by the destructor

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string fromClients_;
  std::string fromServer_;
  bool held_ = false;
  int active_ = 0;
};

}  // namespace korvel::testing
