/*
 * Suspends a coroutine until a borrowed descriptor is ready or a deadline passes, by racing two
 * waits on the coroutine's own executor.
 */
#include "runtime/ready.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kw::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Asio's descriptor without its stream operations, which is meant to be
// derived from: it only waits.
class Waitable : public asio::posix::descriptor {
 public:
  using asio::posix::descriptor::descriptor;
};

}  // namespace

Task<bool> wait_ready(int fd, Ready what, std::chrono::steady_clock::time_point deadline) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  if (fd < 0) {
    co_await timer.async_wait(kTuple);
    co_return false;
  }
  Waitable descriptor(executor, fd);
  // Declared after the descriptor and so destroyed before it: release() gives up the fd before the
  // descriptor's destructor would close it, also when the coroutine is dropped in mid-wait.
  struct Borrowed {
    Waitable& d;
    ~Borrowed() { d.release(); }
  } borrowed{descriptor};
  const auto wait = what == Ready::write ? asio::posix::descriptor::wait_write : asio::posix::descriptor::wait_read;
  auto ready = descriptor.async_wait(wait, kTuple);
  auto late = timer.async_wait(kTuple);
  auto result = co_await (std::move(ready) || std::move(late));
  // Index 0 is the left operand, the descriptor's wait. Errors arrive as values, so a failed wait
  // counts as ready too.
  co_return result.index() == 0;
}

}  // namespace kw::runtime
