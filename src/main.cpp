// The process entry: no command line, the whole configuration comes from the
// environment (optionally filled from a .env file).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "startup/run.hpp"
#include "runtime/blocking.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "log/log.hpp"

namespace {
// The process could not even build its event loop: distinct from a start-up
// failure (1), so supervisors can tell the two apart.
constexpr int kExitNoRuntime = 101;
}  // namespace

int main() {
  // A write to a peer that has gone away must fail that write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // All of this happens before any other thread exists: setenv and the log
  // filter are not thread-safe. The configuration is read here once.
  kw::util::env::load_dotenv();
  auto config = kw::startup::Config::from_env();
  kw::log::init(config.log_filter, config.log_color);

  std::exception_ptr failure;
  try {
    boost::asio::io_context ctx(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    boost::asio::co_spawn(ctx, kw::startup::run(std::move(config)), [&](std::exception_ptr e) {
      failure = e;
      ctx.stop();  // tasks still running (open WebSockets) are dropped
    });
    // One handler at a time, so that no request's log span outlives the
    // handler that set it and leaks into unrelated work on the same thread.
    auto run = [&ctx] {
      while (ctx.run_one()) kw::log::set_current_span(nullptr);
    };
    std::vector<std::thread> workers;
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers.emplace_back(run);
    run();
    for (auto& w : workers) w.join();
    // Pool threads still unwinding a finished job hold executors of this
    // context: they must be gone before the context is.
    kw::runtime::blocking::stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return kExitNoRuntime;
  }

  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const kw::util::Error& e) {
    auto report = e.report();
    std::fwrite(report.data(), 1, report.size(), stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  return 1;
}
