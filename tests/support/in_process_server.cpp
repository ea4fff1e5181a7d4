#include "support/in_process_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "runtime/blocking.hpp"
#include "log/log.hpp"

namespace kw::test {

struct InProcessServer::Impl {
  boost::asio::io_context ctx;
  http::StopTrigger trigger;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

InProcessServer::InProcessServer(http::Router router, http::ServeOptions options, unsigned threads)
    : impl_(std::make_unique<Impl>()) {
  auto bound = std::make_shared<std::promise<std::uint16_t>>();
  auto bound_future = bound->get_future();
  auto* impl = impl_.get();
  boost::asio::co_spawn(
      impl->ctx,
      [](http::Router r, http::ServeOptions o, std::shared_ptr<std::promise<std::uint16_t>> b,
         Impl* im) -> Task<void> {
        util::SocketAddr addr{"127.0.0.1", false, 0};
        auto listener = co_await http::Listener::bind(addr);
        b->set_value(listener.port());
        co_await http::serve(std::move(listener), std::move(r), im->trigger.wait(), o);
      }(std::move(router), options, bound, impl),
      [impl, bound](std::exception_ptr e) {
        if (e) {
          try {
            bound->set_exception(e);
          } catch (...) {
            // The port was already reported; serving failed later.
          }
        }
        std::lock_guard lock(impl->mutex);
        impl->done = true;
        impl->cv.notify_all();
      });
  for (unsigned i = 0; i < threads; ++i) impl->threads.emplace_back([impl] { impl->ctx.run(); });
  port_ = bound_future.get();
}

InProcessServer::~InProcessServer() {
  begin_stop();
  wait_stopped(std::chrono::seconds(30));
  impl_->ctx.stop();
  for (auto& t : impl_->threads) t.join();
  // Pool threads unwinding a finished job still hold executors of ctx.
  runtime::blocking::stop();
}

void InProcessServer::begin_stop() { impl_->trigger.fire(); }

bool InProcessServer::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->done; });
}

}  // namespace kw::test
