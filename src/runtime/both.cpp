#include "runtime/both.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <utility>

namespace kw::runtime {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The task's failure as a value: an exception reaching the operator below
// would cancel the other task.
Task<std::exception_ptr> settle(Task<void> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

}  // namespace

Task<void> both(Task<void> first, Task<void> second) {
  auto a = settle(std::move(first));
  auto b = settle(std::move(second));
  auto joined = std::move(a) && std::move(b);
  auto [failed_first, failed_second] = co_await std::move(joined);
  if (failed_first) std::rethrow_exception(failed_first);
  if (failed_second) std::rethrow_exception(failed_second);
}

}  // namespace kw::runtime
