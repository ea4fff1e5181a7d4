#include "runtime/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log.hpp"

namespace kw::runtime::blocking {

namespace asio = boost::asio;

namespace {
std::mutex g_mutex;
std::array<std::unique_ptr<asio::thread_pool>, 3> g_pools;

unsigned threads_for(Pool kind) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  switch (kind) {
    // Database calls wait for one of the 10 pooled connections (up to 30 s)
    // while they hold a thread, so a few more threads than connections.
    case Pool::database: return 16;
    // The hash gate's size: one thread per hash that may run at once.
    case Pool::hashing: return std::clamp(cores, 1u, 8u);
    case Pool::files: break;
  }
  return std::max(8u, cores * 2);
}

asio::thread_pool& pool(Pool kind) {
  std::lock_guard lock(g_mutex);
  auto& p = g_pools[static_cast<std::size_t>(kind)];
  if (!p) p = std::make_unique<asio::thread_pool>(threads_for(kind));
  return *p;
}
}  // namespace

void stop() {
  std::array<std::unique_ptr<asio::thread_pool>, 3> pools;
  {
    std::lock_guard lock(g_mutex);
    pools.swap(g_pools);
  }
  for (auto& p : pools)
    if (p) p->join();
}

void post(std::function<void()> work) {
  asio::post(pool(Pool::files), [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      log::warn("kompasswerft::util::blocking", "background job failed", {log::raw("error", e.what())});
    }
  });
}

Task<void> run_void(std::function<void()> work, Pool kind) {
  auto span = log::current_span();
  std::exception_ptr failure;
  co_await asio::co_spawn(
      pool(kind),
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
