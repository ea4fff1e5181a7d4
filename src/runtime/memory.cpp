#include "runtime/memory.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <ctime>
#include <memory>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace kw::runtime::memory {

namespace {

namespace asio = boost::asio;

void trim() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// A pass waits until no large answer has come for this long: a burst of
// them reuses what its earlier answers freed, and a pass in its middle would
// only hand back pages that the next answer faults in again.
constexpr auto kQuiet = std::chrono::milliseconds(500);

struct Release {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last_ask;
  bool armed = false;  // a wait for quiet is running
};

Release& release() {
  static Release* r = new Release;
  return *r;
}

// Held by the wait; let go when it ends, or when its loop goes away first.
struct Armed {
  ~Armed() {
    std::lock_guard lock(release().mutex);
    release().armed = false;
  }
};

void wait_quiet(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<Armed> armed) {
  timer->async_wait([timer, armed](const boost::system::error_code& ec) mutable {
    if (ec) return;
    {
      std::lock_guard lock(release().mutex);
      const auto quiet_from = release().last_ask + kQuiet;
      if (std::chrono::steady_clock::now() < quiet_from) {
        timer->expires_at(quiet_from);
        wait_quiet(std::move(timer), std::move(armed));
        return;
      }
    }
    armed.reset();
    blocking::post(trim);
  });
}

std::chrono::nanoseconds cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// An interval that used less CPU than this is quiet; a spell that used more
// since the last trim has left free pages worth handing back.
constexpr auto kQuietCpu = std::chrono::milliseconds(50);
constexpr auto kBusyCpu = std::chrono::milliseconds(200);

}  // namespace

void configure(std::size_t arenas) {
#ifdef __GLIBC__
  // Fixed thresholds instead of glibc's sliding ones: a freed block of up to
  // 32 MiB raised them for good, after which every thread's heap kept up to
  // twice that unused at its top; a burst of large answers left a gigabyte
  // resident that way. From 1 MiB on a block is mapped on its own and goes
  // back when freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // glibc's default of eight arenas a core gave every pool thread a heap of
  // its own, each keeping what a burst had freed in it.
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max<std::size_t>(1, arenas)));
#else
  (void)arenas;
#endif
}

void release_free_memory() {
  auto* rt = Runtime::current();
  // Outside a runtime, or at its end, nothing is busy any more.
  if (!rt || rt->closing()) {
    trim();
    return;
  }
  {
    std::lock_guard lock(release().mutex);
    release().last_ask = std::chrono::steady_clock::now();
    if (release().armed) return;
    release().armed = true;
  }
  wait_quiet(std::make_shared<asio::steady_timer>(rt->loop(0), kQuiet), std::make_shared<Armed>());
}

void IdleTrim::tick(bool freed) {
  const auto now = cpu_time();
  {
    std::lock_guard lock(mutex_);
    const auto used = now - last_;
    last_ = now;
    since_trim_ += used;
    if (used >= kQuietCpu || (since_trim_ < kBusyCpu && !freed)) return;
    since_trim_ = std::chrono::nanoseconds{0};
  }
  trim();
}

}  // namespace kw::runtime::memory
