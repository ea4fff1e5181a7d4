#pragma once
// The event loops and the blocking pools of the process, owned by one object
// whose scope orders their ends: loops stop, their threads are joined, the
// pools finish their queued work, and only then is anything destroyed.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

#include "runtime/task.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kw::runtime {

namespace blocking {
enum class Pool;
}  // namespace blocking

// The cores this process may use: its affinity mask, capped by the CPU quota
// of its cgroup (rounded up), at least 1.
std::size_t usable_cores();

class Runtime {
 public:
  // One event loop per core, each run by one thread of its own; the first
  // loop's thread is the one that calls run(). Throws when a loop or a
  // thread cannot be made.
  explicit Runtime(std::size_t loops = usable_cores());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t loop_count() const;

  // Runs `main` on the first loop until it ends (or stop() is called); tasks
  // still running then are dropped. Rethrows what `main` threw. Once only.
  void run(Task<void> main);
  // Ends run() from any thread.
  void stop();

  // The runtime whose loop or pool this thread is running, if any.
  static Runtime* current() noexcept;

  // Loop `i` as plain executor (sockets, timers) and with a log span of its
  // own (coroutines: see with_own_span).
  boost::asio::any_io_executor loop(std::size_t i) const;
  boost::asio::any_io_executor spanned_loop(std::size_t i) const;

  boost::asio::thread_pool& pool(blocking::Pool kind);
  // True once the runtime is being torn down: work is no longer queued.
  bool closing() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// `inner` carrying a log span of its own: each handler run through it starts
// with the span the previous one left in place, and the thread's own span is
// back when it returns. A coroutine spawned on it keeps its span across every
// suspension, wherever it was resumed from, and never leaks it into other
// work of the loop.
boost::asio::any_io_executor with_own_span(const boost::asio::any_io_executor& inner);

}  // namespace kw::runtime
