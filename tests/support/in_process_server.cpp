/*
 * Runs the server on a thread of its own and hands the chosen port back through a promise. The
 * constructor blocks on that promise, so port() is usable as soon as it returns. Firing the
 * trigger asks serving to end, and done, guarded by the mutex, tells wait_stopped() that it has.
 */
#include "support/in_process_server.hpp"

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"
#include "log/log.hpp"
#include "support/stop_trigger.hpp"

namespace kw::test {

struct InProcessServer::Impl {
  explicit Impl(unsigned loops) : runtime(loops) {}
  runtime::Runtime runtime;
  StopTrigger trigger;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

InProcessServer::InProcessServer(http::Router router, http::ServeOptions options, unsigned threads)
    : impl_(std::make_unique<Impl>(threads)) {
  auto bound = std::make_shared<std::promise<std::uint16_t>>();
  auto bound_future = bound->get_future();
  auto* impl = impl_.get();
  // The coroutine gets its state as parameters, which are copied into its frame; captures would
  // die with this temporary lambda.
  auto serving =
      [](http::Router r, http::ServeOptions o, std::shared_ptr<std::promise<std::uint16_t>> b,
         Impl* im) -> Task<void> {
        util::SocketAddr addr{"127.0.0.1", false, 0};
        auto listener = co_await http::Listener::bind(addr);
        b->set_value(listener.port());
        co_await http::serve(std::move(listener), std::move(r), im->trigger.wait(), o);
      }(std::move(router), options, bound, impl);
  impl->thread = std::thread([impl, bound, serving = std::move(serving)]() mutable {
    try {
      impl->runtime.run(std::move(serving));
    } catch (...) {
      try {
        bound->set_exception(std::current_exception());
      } catch (...) {
        // The port was already reported; serving failed later.
      }
    }
    std::lock_guard lock(impl->mutex);
    // Set after a failure as well, so waiters do not sit out their timeout.
    impl->done = true;
    impl->cv.notify_all();
  });
  port_ = bound_future.get();
}

InProcessServer::~InProcessServer() {
  begin_stop();
  // The result is ignored: after 30 seconds at most, the runtime is told to stop anyway.
  wait_stopped(std::chrono::seconds(30));
  impl_->runtime.stop();
  impl_->thread.join();
}

void InProcessServer::begin_stop() { impl_->trigger.fire(); }

bool InProcessServer::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->done; });
}

}  // namespace kw::test
