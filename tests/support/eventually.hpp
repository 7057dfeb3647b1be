// Bounded polling for tests that wait on something another thread or process does: checks a
// condition with short, growing pauses until it holds or the time is up. Never fails the test
// itself; the caller asserts on the answer (or on the state it waited for).
#pragma once

#include <chrono>
#include <functional>

namespace korvel::testing {

// Polls until `done` holds or `timeout` passes; returns its last answer.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace korvel::testing
