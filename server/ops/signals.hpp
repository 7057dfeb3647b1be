// The process signals the server acts on (a stop, and whatever else Start wires up), taken on a
// thread of their own instead of in an asynchronous signal handler, so that acting on one may
// lock, log and wait like any other code.
//
// Construct it before any other thread starts: it blocks its signals in the calling thread, and
// threads started afterwards inherit that, so no other thread is ever interrupted by them. Watch
// starts the thread that calls the handler once per signal received, one at a time; the
// destructor stops that thread (waiting for a handler under way). The signals stay blocked: one
// arriving late, while the process winds down after a stop, must not end it with a signal's
// status. Construction fails with the system's text when the signals cannot be routed.
#pragma once

#include <signal.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "base/file_descriptor.hpp"

namespace korvel::server {

class SignalWatch {
 public:
  using Handler = std::function<void(int signal)>;

  static std::expected<std::unique_ptr<SignalWatch>, std::string> Block(
      std::initializer_list<int> signals);

  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Calls `handler` on the watch's own thread for each signal as it arrives. Call once.
  void Watch(Handler handler);

 private:
  SignalWatch(base::UniqueFd signals, base::UniqueFd wake);
  void Run();

  base::UniqueFd signals_;  // signalfd for the blocked signals
  base::UniqueFd wake_;     // eventfd: written to end the thread
  Handler handler_;
  std::thread thread_;
};

}  // namespace korvel::server
