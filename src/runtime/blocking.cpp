#include "runtime/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace kw::runtime::blocking {

namespace asio = boost::asio;

namespace {

void run_logged(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    log::warn("kompasswerft::util::blocking", "background job failed", {log::raw("error", e.what())});
  }
}

Runtime& current_runtime() {
  auto* rt = Runtime::current();
  if (!rt) throw std::logic_error("blocking work awaited outside a runtime");
  return *rt;
}

}  // namespace

void post(std::function<void()> work) {
  auto* rt = Runtime::current();
  // Outside a runtime, or while one ends, there is no pool to wait for: the
  // clean-up runs here.
  if (!rt || rt->closing()) {
    run_logged(work);
    return;
  }
  asio::post(rt->pool(Pool::files), [work = std::move(work)] { run_logged(work); });
}

Task<void> run_void(std::function<void()> work, Pool kind) {
  Runtime& rt = current_runtime();
  auto span = log::current_span();
  std::exception_ptr failure;
  // The caller resumes through its own executor, which puts its span back.
  co_await asio::co_spawn(
      rt.pool(kind),
      [&]() -> Task<void> {
        log::ScopedSpan scoped(span);
        try {
          work();
        } catch (...) {
          failure = std::current_exception();
        }
        co_return;
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

void run_sync(Task<void> task) {
  Runtime rt(1);
  rt.run(std::move(task));
}

}  // namespace kw::runtime::blocking
