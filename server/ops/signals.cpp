/*
 * Turns blocked signals into reads on a signalfd and passes them to a handler on one thread. Block
 * comes first, setting the mask and opening both descriptors; Watch then starts Run, which polls
 * until the destructor writes to the eventfd.
 */
#include "server/ops/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace korvel::server {

std::expected<std::unique_ptr<SignalWatch>, std::string> SignalWatch::Block(
    std::initializer_list<int> signals) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : signals) sigaddset(&blocked, signal);
  sigset_t previous;
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &blocked, &previous); error != 0) {
    return std::unexpected(std::string("signals: ") + std::strerror(error));
  }
  base::UniqueFd signalFd(::signalfd(-1, &blocked, SFD_CLOEXEC));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!signalFd.IsOpen() || !wake.IsOpen()) {
    // Copied before the mask is restored, since a later call may overwrite errno.
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::unexpected(std::string("signals: ") + std::strerror(error));
  }
  return std::unique_ptr<SignalWatch>(new SignalWatch(std::move(signalFd), std::move(wake)));
}

SignalWatch::SignalWatch(base::UniqueFd signals, base::UniqueFd wake)
    : signals_(std::move(signals)), wake_(std::move(wake)) {}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    // An eventfd takes an eight-byte number, and a nonzero one makes it readable, which ends the
    // poll in Run. The join has to finish before the members go, because Run uses them.
    const std::uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }
}

void SignalWatch::Watch(Handler handler) {
  // Stored before the thread starts, since Run reads it without a lock.
  handler_ = std::move(handler);
  thread_ = std::thread([this] { Run(); });
}

void SignalWatch::Run() {
  for (;;) {
    pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a stop wins over a signal that is pending at the same moment.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals_.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    handler_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace korvel::server
