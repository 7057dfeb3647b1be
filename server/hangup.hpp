// SIGHUP as a request to reload, received on a thread of the server's own rather than by a
// handler that interrupts whatever runs.
//
// BlockHangup must run before any other thread starts: threads inherit the block, so the signal
// stays pending until a HangupWatch takes it (and never ends the process meanwhile). Start fails
// with the system's reason.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/file_descriptor.hpp"

namespace korvel::server {

// Blocks SIGHUP in the calling thread and in every thread it starts from now on.
void BlockHangup();

// Calls `onHangup` on a thread of its own for each SIGHUP (several that arrive together count
// once) until destroyed; the destructor waits for a call under way. `onHangup` must not throw.
class HangupWatch {
 public:
  static std::expected<std::unique_ptr<HangupWatch>, std::string> Start(
      std::function<void()> onHangup);

  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  HangupWatch(base::UniqueFd signals, base::UniqueFd stop, std::function<void()> onHangup);
  void Run();

  base::UniqueFd signals_;
  base::UniqueFd stop_;
  std::function<void()> onHangup_;
  std::thread thread_;  // last: it uses the rest
};

}  // namespace korvel::server
