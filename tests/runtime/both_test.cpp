/*
 * Drives both() through a table of failing and waiting pairs and checks that the two steps run to
 * their ends and which failure reaches the caller. Each case runs its pair under
 * blocking::run_sync; the done flags and the caught message live outside the coroutine, so they
 * can be checked once it has returned.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/blocking.hpp"
#include "runtime/both.hpp"

namespace kw::test {
using namespace kw::runtime;
namespace {

// Fails at once, or waits on a timer first: a task cancelled by the other's
// failure would see its wait aborted instead of finishing it.
Task<void> step(bool fails, bool waits, std::string name, bool& finished) {
  if (waits) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // Set before the throw, so a failing step still counts as run to its end; an aborted wait would
  // throw above and leave it false.
  finished = true;
  if (fails) throw std::runtime_error(name);
}

TEST(Both, RunsEachToItsEndAndPrefersTheFirstFailure) {
  struct Case {
    bool first_fails, first_waits, second_fails, second_waits;
    std::optional<std::string> thrown;
  };
  // Preference goes by position, not by time: in the fourth row the second step fails at once and
  // the first about 20 ms later, yet "first" is expected.
  const Case cases[] = {
      {false, false, false, true, std::nullopt},
      {true, false, false, true, "first"},
      {false, true, true, false, "second"},
      {true, true, true, false, "first"},
      {true, false, true, true, "first"},
  };
  for (const auto& c : cases) {
    bool first_done = false, second_done = false;
    std::optional<std::string> thrown;
    blocking::run_sync([&]() -> Task<void> {
      try {
        auto joined = both(step(c.first_fails, c.first_waits, "first", first_done),
                           step(c.second_fails, c.second_waits, "second", second_done));
        co_await std::move(joined);
      } catch (const std::runtime_error& e) {
        thrown = e.what();
      }
    }());
    SCOPED_TRACE(testing::Message() << c.first_fails << c.first_waits << c.second_fails << c.second_waits);
    EXPECT_TRUE(first_done);
    EXPECT_TRUE(second_done);
    EXPECT_EQ(thrown, c.thrown);
  }
}

}  // namespace
}  // namespace kw::test
