// The blocking monitor's spares on a real asio loop, as the listener runs them: a spare that
// stops running the loop leaves no work behind.
#include <gtest/gtest.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "server/core/blocking_monitor.hpp"
#include "tests/support/eventually.hpp"

namespace korvel::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvel::testing::Eventually;

// Asio keeps a continuation that a handler defers for the thread that runs the handler, and
// wakes no other thread for it. A spare that stands aside right after such a handler must hand
// it back, or it waits for the loop's next event, which may never come.
TEST(SpareHandBack, AContinuationLeftByASpareThatStandsAsideStillRuns) {
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  BlockingMonitor monitor(
      {.threads = 1, .maxThreads = 4, .threshold = 1ms, .tick = 1ms, .idleSpell = 60s},
      [&loop](std::chrono::nanoseconds time) { return loop.run_one_for(time); },
      [&loop] { asio::post(loop, [] {}); });
  std::thread own([&] {
    const BlockingMonitor::Worker worker(monitor);
    loop.run();
  });

  std::promise<void> stallEnds;
  auto stall = stallEnds.get_future().share();
  asio::post(loop, [stall] {
    const BlockingRegion region;
    stall.wait();
  });
  ASSERT_TRUE(Eventually([&] { return monitor.Spares() == 1; }, 10s));

  // On the spare: defer the continuation, end the stall and give the monitor some fifty looks
  // to ask the spare, now in excess, to stand aside as soon as this returns.
  std::promise<void> continued;
  asio::post(loop, [&] {
    asio::defer(loop, [&continued] { continued.set_value(); });
    stallEnds.set_value();
    std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(continued.get_future().wait_for(10s), std::future_status::ready)
      << "the continuation was left behind";
  EXPECT_TRUE(Eventually([&] { return monitor.SparesAside() == 1; }, 10s));

  work.reset();
  loop.stop();
  own.join();
  monitor.Stop();
}

}  // namespace
}  // namespace korvel::server
