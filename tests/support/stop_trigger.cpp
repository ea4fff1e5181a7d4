/*
 * Wakes every coroutine suspended in wait() when fire() runs, through one channel per waiter in a
 * shared State; a wait begun later sees the flag and returns at once.
 */
#include "support/stop_trigger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace kw::test {

namespace asio = boost::asio;
using boost::system::error_code;

struct StopTrigger::State {
  std::mutex mutex;
  bool fired = false;
  std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(error_code)>>> waiters;
};

StopTrigger::StopTrigger() : state_(std::make_shared<State>()) {}

void StopTrigger::fire() {
  std::lock_guard lock(state_->mutex);
  state_->fired = true;
  for (auto& w : state_->waiters) w->try_send(error_code{});
  state_->waiters.clear();
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Task<void> wait_fired(std::shared_ptr<StopTrigger::State> state) {
  // Room for one message keeps a signal sent between the unlock and the receive below, which would
  // otherwise be lost.
  auto channel = std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(
      co_await asio::this_coro::executor, 1);
  {
    // Checking the flag and registering under one lock leaves no gap in which fire() could miss
    // this waiter.
    std::lock_guard lock(state->mutex);
    if (state->fired) co_return;
    state->waiters.push_back(channel);
  }
  co_await channel->async_receive(kTuple);
}

}  // namespace

Task<void> StopTrigger::wait() const { return wait_fired(state_); }

}  // namespace kw::test
