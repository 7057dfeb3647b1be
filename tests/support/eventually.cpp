/*
 * Calls done() before looking at the clock, so even a zero timeout checks once; the pauses double
 * from 1, 2, 4 ms up to 50 ms.
 */
#include "tests/support/eventually.hpp"

#include <algorithm>
#include <thread>

namespace korvel::testing {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = 1ms;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 50ms);
  }
  return true;
}

}  // namespace korvel::testing
