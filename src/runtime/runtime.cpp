/*
 * Runs one event loop per thread and makes the blocking pools on first use. The constructor starts
 * threads for the loops after the first, run() drives the first on its caller's thread, and the
 * destructor joins threads and pools before it destroys the loops. A thread-local pointer names
 * the runtime at work on a thread. An executor wrapper swaps a coroutine's log span in before each
 * of its handlers and out after it.
 */
#include "runtime/runtime.hpp"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "runtime/blocking.hpp"

namespace kw::runtime {

namespace asio = boost::asio;

namespace {

thread_local Runtime* t_current = nullptr;

// Sets the thread's runtime for a scope and then puts the earlier one back, so that scopes can
// nest.
class CurrentRuntime {
 public:
  explicit CurrentRuntime(Runtime* rt) : previous_(std::exchange(t_current, rt)) {}
  ~CurrentRuntime() { t_current = previous_; }
  CurrentRuntime(const CurrentRuntime&) = delete;
  CurrentRuntime& operator=(const CurrentRuntime&) = delete;

 private:
  Runtime* previous_;
};

// The span a coroutine carries between its steps; `installed` while one of
// its steps runs, so that a handler dispatched inline inside it keeps it.
struct SpanSlot {
  log::SpanPtr span;
  bool installed = false;
};

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, std::shared_ptr<SpanSlot> slot) noexcept
      : inner_(std::move(inner)), slot_(std::move(slot)) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  // Asio derives new executors from a given one through require and prefer; each derived one
  // shares this slot, so the span follows the coroutine through them.
  template <class Property>
  auto require(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), slot_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), slot_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Installed<std::decay_t<F>>{std::forward<F>(f), slot_});
  }

  // Two wrappers of one loop are equal only when they share a slot: equal executors have to be
  // interchangeable, and a different slot means a different span.
  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.slot_ == b.slot_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Installed {
    F f;
    std::shared_ptr<SpanSlot> slot;

    void operator()() {
      // A handler run inline within a step of the same slot finds the span already on the thread.
      // The slot's own pointer has been moved from, so a second swap would install that instead.
      if (slot->installed) {
        f();
        return;
      }
      struct Guard {
        SpanSlot& s;
        log::SpanPtr previous;
        // Moved in and out, never copied: no reference count is touched.
        explicit Guard(SpanSlot& slot) : s(slot), previous(log::exchange_current_span(std::move(s.span))) {
          s.installed = true;
        }
        // Stores whatever span the handler left in place, so a change made in one step is there in
        // the next. Runs also when the handler throws.
        ~Guard() {
          s.installed = false;
          s.span = log::exchange_current_span(std::move(previous));
        }
      } guard(*slot);
      f();
    }
  };

  template <class>
  friend class SpanExecutor;
  Inner inner_;
  std::shared_ptr<SpanSlot> slot_;
};

unsigned threads_for(blocking::Pool kind) {
  const auto cores = static_cast<unsigned>(usable_cores());
  switch (kind) {
    // Database calls wait for one of the 10 pooled connections (up to 30 s)
    // while they hold a thread, so a few more threads than connections.
    case blocking::Pool::database: return 16;
    // The hash gate's size: one thread per hash that may run at once.
    case blocking::Pool::hashing: return std::clamp(cores, 1u, 8u);
    case blocking::Pool::files: break;
  }
  // With 2 cores this gives 8 threads, with 8 cores 16.
  return std::max(8u, cores * 2);
}

// The quota "max" or "<quota> <period>" of cgroup v2, or v1's two files;
// nullopt when there is none.
std::optional<std::size_t> quota_cores() {
  auto cores = [](double quota, double period) -> std::optional<std::size_t> {
    // cgroup v1 writes -1 for no limit, which ends here as no quota.
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Rounded up: a quota of 150000 in a period of 100000 is 1.5 cores and gives 2.
    return static_cast<std::size_t>(std::max(1.0, std::ceil(quota / period)));
  };
  std::string own = "/";
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("0::", 0) == 0) own = line.substr(3);
  }
  // The process's own group is tried first, then the top of the mount; the first cpu.max that
  // yields both values decides.
  for (const std::string& dir : {"/sys/fs/cgroup" + own, std::string("/sys/fs/cgroup")}) {
    std::ifstream in(dir + "/cpu.max");
    std::string quota;
    double period = 0;
    if (in >> quota >> period) {
      if (quota == "max") return std::nullopt;
      try {
        return cores(std::stod(quota), period);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double quota = 0, period = 0;
  if (q >> quota && p >> period) return cores(quota, period);
  return std::nullopt;
}

}  // namespace

std::size_t usable_cores() {
  // Worked out once per process, so a later change of affinity or quota goes unnoticed. A mask of
  // 8 cores under a quota of 2.5 gives 3.
  static const std::size_t cores = [] {
    std::size_t n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    if (auto quota = quota_cores()) n = std::min(n, *quota);
    return std::max<std::size_t>(1, n);
  }();
  return cores;
}

struct Runtime::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
  // Guards the making of pools, which threads of several loops may ask for at once.
  std::mutex pool_mutex;
  std::array<std::unique_ptr<asio::thread_pool>, 3> pools;
  std::atomic<bool> closing{false};
};

Runtime::Runtime(std::size_t loops) : impl_(std::make_unique<Impl>()) {
  loops = std::max<std::size_t>(1, loops);
  // One thread per loop: the scheduler's hint for that.
  for (std::size_t i = 0; i < loops; ++i) impl_->loops.push_back(std::make_unique<asio::io_context>(1));
  // Loop 0 gets neither thread nor guard here: run() drives it, and the main task keeps it busy.
  for (std::size_t i = 1; i < loops; ++i) {
    auto& ctx = *impl_->loops[i];
    // Without the guard, run() would return as soon as its loop had nothing to do, and the thread
    // would end.
    impl_->guards.emplace_back(ctx.get_executor());
    try {
      impl_->threads.emplace_back([this, &ctx] {
        CurrentRuntime current(this);
        ctx.run();
      });
    } catch (...) {
      // The destructor does not run when a constructor throws, and destroying a thread that is
      // still joinable ends the process.
      stop();
      for (auto& t : impl_->threads) t.join();
      throw;
    }
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : impl_->threads) t.join();
  // Pool threads finishing a job hold executors of the loops: they finish
  // before a loop goes. What the loops' dropped tasks clean up on their way
  // out then runs on this thread.
  for (auto& p : impl_->pools)
    if (p) p->join();
  impl_->closing = true;
  // Destructors of the dropped tasks may ask for the current runtime; with closing already set
  // they can tell that it is ending.
  CurrentRuntime current(this);
  // Destroying a loop destroys its pending handlers and the coroutines they own. The pools go
  // after it, since those destructors may still reach for one.
  impl_->loops.clear();
  impl_->pools = {};
}

std::size_t Runtime::loop_count() const { return impl_->loops.size(); }

void Runtime::run(Task<void> main) {
  std::exception_ptr failure;
  // The handler writes to a local by reference. It runs on loop 0, inside the run() call below,
  // while that local is alive.
  asio::co_spawn(spanned_loop(0), std::move(main), [this, &failure](std::exception_ptr e) {
    failure = e;
    stop();
  });
  {
    CurrentRuntime current(this);
    impl_->loops[0]->run();
  }
  stop();
  if (failure) std::rethrow_exception(failure);
}

void Runtime::stop() {
  for (auto& g : impl_->guards) g.reset();
  // Handlers still queued are not run; they stay in the loop until it is destroyed.
  for (auto& l : impl_->loops) l->stop();
}

Runtime* Runtime::current() noexcept { return t_current; }

asio::any_io_executor Runtime::loop(std::size_t i) const { return impl_->loops.at(i)->get_executor(); }

asio::any_io_executor Runtime::spanned_loop(std::size_t i) const {
  // A new slot per call, so two tasks spawned through separate calls do not share a span.
  return SpanExecutor<asio::io_context::executor_type>(impl_->loops.at(i)->get_executor(),
                                                       std::make_shared<SpanSlot>());
}

asio::thread_pool& Runtime::pool(blocking::Pool kind) {
  std::lock_guard lock(impl_->pool_mutex);
  // The kind is the index into an array of three, so a new kind needs a larger array. The returned
  // reference holds until the destructor empties the array.
  auto& p = impl_->pools[static_cast<std::size_t>(kind)];
  if (!p) p = std::make_unique<asio::thread_pool>(threads_for(kind));
  return *p;
}

bool Runtime::closing() const noexcept { return impl_->closing; }

asio::any_io_executor with_own_span(const asio::any_io_executor& inner) {
  return SpanExecutor<asio::any_io_executor>(inner, std::make_shared<SpanSlot>());
}

}  // namespace kw::runtime
