/*
 * Checks three things of the runtime: a log span stays with the coroutine that set it, each loop
 * has its own thread, and the count of usable cores follows the affinity mask. The first two build
 * a Runtime and drive it with a main coroutine passed to run(), collecting what they saw in
 * vectors that are checked after run() has ended.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace kw::test {
using namespace kw::runtime;
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

log::SpanPtr named(std::string name) { return std::make_shared<const log::Span>(log::Span{std::move(name), {}}); }

std::string current_name() {
  auto span = log::current_span();
  return span ? span->name : "-";
}

// Coroutines that take turns on one loop each keep the span they set, across
// timers, plain yields and blocking work (which sees it too); what runs on
// the loop without a span of its own never sees theirs.
TEST(SpanExecutor, EachCoroutineKeepsItsOwnSpan) {
  Runtime rt(1);
  std::vector<std::string> seen;
  auto worker = [&](std::string name) -> Task<void> {
    log::set_current_span(named(name));
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
      seen.push_back(name + "=" + current_name());
      co_await asio::post(ex, asio::use_awaitable);
      seen.push_back(name + "=" + current_name());
      seen.push_back(name + "@pool=" + co_await blocking::run([] { return current_name(); }));
    }
  };
  auto main = [&]() -> Task<void> {
    auto loop = Runtime::current()->loop(0);
    int finished = 0;
    for (std::string name : {"a", "b"})
      asio::co_spawn(with_own_span(loop), worker(name), [&](std::exception_ptr) { ++finished; });
    // The main coroutine stays alive until both workers are done. The count is a plain int because
    // workers, completion handlers and this loop share the one loop.
    while (finished < 2) {
      // A plain handler of the loop, between the workers' steps.
      asio::post(loop, [&] { seen.push_back("plain=" + current_name()); });
      asio::steady_timer t(loop, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  rt.run(main());
  EXPECT_FALSE(seen.empty());
  for (const auto& s : seen) {
    // Splits an entry into who ran and what it saw: "a@pool=a" gives "a" and "a", "plain=-" gives
    // "plain" and "-".
    auto who = s.substr(0, s.find_first_of("@="));
    auto span = s.substr(s.find('=') + 1);
    EXPECT_EQ(span, who == "plain" ? "-" : who) << s;
  }
  EXPECT_EQ(current_name(), "-");
}

TEST(Runtime, RunsEachLoopOnAThreadOfItsOwnAndRethrows) {
  constexpr std::size_t kLoops = 3;
  Runtime rt(kLoops);
  ASSERT_EQ(rt.loop_count(), kLoops);
  std::vector<std::thread::id> threads;
  auto main = [&]() -> Task<void> {
    for (std::size_t i = 0; i < kLoops; ++i) {
      auto where = []() -> Task<std::thread::id> {
        EXPECT_NE(Runtime::current(), nullptr);
        co_return std::this_thread::get_id();
      };
      // Main waits here for the coroutine on loop i and resumes on its own loop, so the vector
      // needs no lock.
      threads.push_back(co_await asio::co_spawn(rt.loop(i), where(), asio::use_awaitable));
    }
    throw std::runtime_error("main failed");
  };
  EXPECT_THROW(rt.run(main()), std::runtime_error);
  std::sort(threads.begin(), threads.end());
  // std::unique finds adjacent duplicates only, hence the sort; it returns the end when no thread
  // id repeats.
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end());
  EXPECT_EQ(threads.size(), kLoops);
}

// The loop count follows the CPUs the process may use, not the machine's.
TEST(UsableCores, FollowTheAffinityMask) {
  // The threadsafe style runs the death test in a freshly started process instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The mask is narrowed in the child, so later tests keep theirs. With CPUs 2 and 3 allowed,
  // first becomes 2, the mask shrinks to that one CPU, and the child exits with 0 if
  // usable_cores() returns 1.
  EXPECT_EXIT(
      {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        std::_Exit(usable_cores() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kw::test
