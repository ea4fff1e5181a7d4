#pragma once
// The bounded pools for blocking work (SQLite, libpq, Argon2, file I/O, curl).
// I/O threads never block: they await runtime::blocking::run instead.
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "runtime/task.hpp"

namespace kw::runtime::blocking {

// Each kind of blocking work has threads of its own, so that one kind that
// waits (a database that does not answer) never starves another: files
// (and everything else), database calls, and password hashing (as many
// threads as hashes may run at once).
enum class Pool { files, database, hashing };

// Queues `work` on the files pool of this thread's runtime without waiting
// for it (clean-up from a destructor); an exception it throws is logged. The
// runtime's end waits for it.
void post(std::function<void()> work);

// Runs `work` on a pool of this thread's runtime, under the caller's log
// span, and resumes the caller on its own executor. An exception of `work` is
// rethrown here.
Task<void> run_void(std::function<void()> work, Pool pool = Pool::files);

template <class F>
auto run(F work, Pool pool = Pool::files) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> fn(std::move(work));
    co_await run_void(std::move(fn), pool);
  } else {
    std::optional<R> result;
    std::function<void()> fn = [&result, &work] { result.emplace(work()); };
    co_await run_void(std::move(fn), pool);
    co_return std::move(*result);
  }
}

// Runs a coroutine to completion on a private runtime of one loop, whose end
// waits for the blocking work it queued (tests, tools).
void run_sync(Task<void> task);

template <class T>
T run_sync(Task<T> task) {
  std::optional<T> out;
  run_sync([](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(
      std::move(task), out));
  return std::move(*out);
}

}  // namespace kw::runtime::blocking
