/*
 * Repeats a piece of work at an interval: a timer on the runtime's first loop expires, posts the
 * work to a blocking pool and arms itself again, until the stopped flag or a cancelled wait ends
 * the chain. The timer's handler and the posted job share ownership of the state, so both may
 * outlive the Periodic that started them.
 */
#include "runtime/periodic.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <stdexcept>

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace kw::runtime {

namespace asio = boost::asio;

struct Periodic::State {
  State(const asio::any_io_executor& loop, std::chrono::steady_clock::duration every, std::function<void()> fn)
      : timer(loop), interval(every), work(std::move(fn)) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::duration interval;
  std::function<void()> work;
  std::atomic<bool> stopped{false};
};

namespace {

void arm(const std::shared_ptr<Periodic::State>& state) {
  state->timer.expires_after(state->interval);
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec || state->stopped) return;
    blocking::post([state] {
      // Asked again on the pool: a stop may come while the job is still queued.
      if (!state->stopped) state->work();
    });
    arm(state);
  });
}

}  // namespace

Periodic::Periodic(std::chrono::steady_clock::duration interval, std::function<void()> work) {
  auto* rt = Runtime::current();
  if (!rt) throw std::logic_error("runtime::Periodic outside a runtime");
  state_ = std::make_shared<State>(rt->loop(0), interval, std::move(work));
  arm(state_);
}

Periodic::~Periodic() { stop(); }

void Periodic::stop() {
  if (!state_ || state_->stopped.exchange(true)) return;
  state_->timer.cancel();
}

}  // namespace kw::runtime
