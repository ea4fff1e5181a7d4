#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>

#include "runtime/blocking.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"

namespace kw::test {
using namespace kw::runtime;
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The work runs again and again off the loop, and no run starts once the
// housekeeping is stopped.
TEST(Periodic, RunsOnThePoolUntilStopped) {
  Runtime rt(1);
  std::atomic<int> runs{0};
  std::atomic<bool> on_loop{false};
  std::promise<void> third;
  auto main = [&]() -> Task<void> {
    const auto loop_thread = std::this_thread::get_id();
    Periodic every(1ms, [&] {
      on_loop = on_loop || std::this_thread::get_id() == loop_thread;
      if (++runs == 3) third.set_value();
    });
    auto done = third.get_future();
    co_await blocking::run([&] { done.wait(); });
    every.stop();
    const int at_stop = runs;
    // Twenty intervals pass; at most the run that was under way finishes.
    asio::steady_timer wait(Runtime::current()->loop(0), 20ms);
    co_await wait.async_wait(asio::use_awaitable);
    EXPECT_LE(runs, at_stop + 1);
  };
  rt.run(main());
  EXPECT_GE(runs, 3);
  EXPECT_FALSE(on_loop);
}

}  // namespace
}  // namespace kw::test
