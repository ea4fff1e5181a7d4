// The process entry: no command line, the whole configuration comes from the
// environment (optionally filled from a .env file).
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include "startup/run.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "log/log.hpp"

namespace {
// The process could not even build its event loop: distinct from a start-up
// failure (1), so supervisors can tell the two apart.
constexpr int kExitNoRuntime = 101;
}  // namespace

int main() {
  kw::runtime::memory::configure(kw::runtime::usable_cores());

  // A write to a peer that has gone away must fail that write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // All of this happens before any other thread exists: setenv and the log
  // filter are not thread-safe. The configuration is read here once.
  kw::util::env::load_dotenv();
  auto config = kw::startup::Config::from_env();
  kw::log::init(config.log_filter, config.log_color);

  std::optional<kw::runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return kExitNoRuntime;
  }

  std::exception_ptr failure;
  try {
    // Tasks still running when start-up or serving ends (open WebSockets) are dropped.
    runtime->run(kw::startup::run(std::move(config)));
  } catch (...) {
    failure = std::current_exception();
  }
  runtime.reset();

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
