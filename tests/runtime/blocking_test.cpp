#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace kw::test {
using namespace kw::runtime;
using namespace kw::runtime::blocking;
namespace {

// Database work that waits (a server that does not answer) holds only
// database threads: file work and hashing still run at once.
TEST(BlockingPools, AKindThatWaitsLeavesTheOthersFree) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> done{false};
  std::atomic<bool> by_watchdog{false};
  Runtime rt(1);
  auto waits = [&]() -> Task<void> {
    auto loop = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 64; ++i)
      boost::asio::co_spawn(loop, run([released] { released.wait(); }, Pool::database), boost::asio::detached);
    co_await run([] {}, Pool::files);
    co_await run([] {}, Pool::hashing);
    if (!by_watchdog.exchange(true)) {
      done = true;
      release.set_value();
    }
  };
  // Lets the waiting work go after ten seconds, so a starved pool fails the
  // test instead of hanging it.
  std::promise<void> finished;
  std::thread watchdog([&, ended = finished.get_future()] {
    ended.wait_for(std::chrono::seconds(10));
    if (!by_watchdog.exchange(true)) release.set_value();
  });
  rt.run(waits());
  finished.set_value();
  watchdog.join();
  EXPECT_TRUE(done) << "file work and hashing waited for the database";
}

}  // namespace
}  // namespace kw::test
