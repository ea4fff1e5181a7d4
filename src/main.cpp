// The process entry: no command line, the whole configuration comes from the
// environment (optionally filled from a .env file).
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include "startup/run.hpp"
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
  // Fixed thresholds instead of glibc's sliding ones: a freed block of up to
  // 32 MiB raised them for good, after which every thread's heap kept up to
  // twice that unused at its top; a burst of large answers left a gigabyte
  // resident that way. From 1 MiB on a block is mapped on its own and goes
  // back when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);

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
