/*
 * Turns SIGHUP into calls of a callback on a dedicated thread, which polls a signalfd for the
 * signal and an eventfd for the request to stop. Start opens both descriptors before it builds the
 * object, so a failure there leaves no thread behind. The signal has to be blocked beforehand,
 * because a signalfd only yields signals that are still pending.
 */
#include "server/hangup.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>

namespace korvel::server {
namespace {

sigset_t HangupSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockHangup() {
  const sigset_t set = HangupSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::expected<std::unique_ptr<HangupWatch>, std::string> HangupWatch::Start(
    std::function<void()> onHangup) {
  const sigset_t set = HangupSet();
  base::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals.IsOpen()) return std::unexpected(std::string("signalfd: ") + std::strerror(errno));
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.IsOpen()) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  return std::unique_ptr<HangupWatch>(
      new HangupWatch(std::move(signals), std::move(stop), std::move(onHangup)));
}

HangupWatch::HangupWatch(base::UniqueFd signals, base::UniqueFd stop,
                         std::function<void()> onHangup)
    : signals_(std::move(signals)),
      stop_(std::move(stop)),
      onHangup_(std::move(onHangup)),
      thread_([this] { Run(); }) {}

HangupWatch::~HangupWatch() {
  // An eventfd takes an 8-byte integer; a nonzero count makes it readable, which wakes the poll.
  const std::uint64_t one = 1;
  (void)base::WriteAll(stop_.Get(), std::as_bytes(std::span(&one, 1)));
  thread_.join();
}

void HangupWatch::Run() {
  for (;;) {
    std::array<pollfd, 2> fds = {pollfd{signals_.Get(), POLLIN, 0}, pollfd{stop_.Get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a stop wins over a hangup that is ready at the same moment.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    // Reading consumes the pending signal; otherwise the next poll would return at once for the
    // same one.
    if (!base::ReadSome(signals_.Get(), std::as_writable_bytes(std::span(&info, 1)))) return;
    onHangup_();
  }
}

}  // namespace korvel::server
