#include "runtime/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log.hpp"

namespace kw::runtime::blocking {

namespace asio = boost::asio;

namespace {
std::mutex g_mutex;
std::unique_ptr<asio::thread_pool> g_pool;

asio::thread_pool& pool() {
  std::lock_guard lock(g_mutex);
  if (!g_pool) {
    // Database calls may wait up to 30 s for a pooled connection while they
    // hold a thread here; size the pool so such waits cannot starve file work.
    // Argon2 has its own, smaller bound.
    unsigned n = std::max(32u, std::thread::hardware_concurrency() * 4);
    g_pool = std::make_unique<asio::thread_pool>(n);
  }
  return *g_pool;
}
}  // namespace

void stop() {
  std::unique_ptr<asio::thread_pool> p;
  {
    std::lock_guard lock(g_mutex);
    p = std::move(g_pool);
  }
  if (p) p->join();
}

void post(std::function<void()> work) {
  asio::post(pool(), [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      log::warn("kompasswerft::util::blocking", "background job failed", {log::raw("error", e.what())});
    }
  });
}

Task<void> run_void(std::function<void()> work) {
  auto span = log::current_span();
  std::exception_ptr failure;
  co_await asio::co_spawn(
      pool(),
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
  log::set_current_span(span);
  if (failure) std::rethrow_exception(failure);
}

void run_sync(Task<void> task) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kw::runtime::blocking
