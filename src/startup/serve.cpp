#include "startup/serve.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <mutex>

#include "http/server.hpp"
#include "runtime/ready.hpp"
#include "util/fd.hpp"
#include "util/error.hpp"
#include "log/log.hpp"

namespace kw::startup {

namespace {

constexpr const char* kLogTarget = "kompasswerft::startup";

// Signals reach the runtime through a pipe: the handler only writes a byte.
int g_pipe[2] = {-1, -1};
std::once_flag g_install_once;
bool g_installed = false;

extern "C" void on_stop_signal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void install_handlers() {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::warn(kLogTarget, "could not install SIGTERM handler", {log::raw("err", std::strerror(errno))});
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool any = ::sigaction(SIGINT, &action, nullptr) == 0;
  if (::sigaction(SIGTERM, &action, nullptr) == 0) {
    any = true;
  } else {
    log::warn(kLogTarget, "could not install SIGTERM handler", {log::raw("err", std::strerror(errno))});
  }
  g_installed = any;
}

Task<void> wait_for_signal() {
  // Without the pipe nothing can ever arrive, and the wait lasts for good.
  util::Fd pipe(g_installed ? ::dup(g_pipe[0]) : -1);
  char byte;
  while (true) {
    co_await runtime::wait_ready(pipe.get(), runtime::Ready::read, std::chrono::steady_clock::time_point::max());
    const auto n = ::read(pipe.get(), &byte, 1);
    if (n == 1) break;
    // Another waiter took the byte first.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    throw util::Error("could not read the signal pipe", {n == 0 ? "end of file" : std::strerror(errno)});
  }
  log::info(kLogTarget, "shutdown signal received");
}

// What serving failed with, as "server error"; anything but an exception
// passes on as it is.
util::Error server_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const util::Error& e) {
    return e.context("server error");
  } catch (const std::exception& e) {
    return util::Error("server error", {e.what()});
  }
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
}

http::ServeOptions serve_options(const ServeLimits& limits, std::uint64_t open_file_limit) {
  using std::chrono::seconds;
  // Files being served, database connections, log and content files need
  // descriptors of their own beside the connections (room sockets counted).
  std::uint64_t reserve = std::max<std::uint64_t>(64, open_file_limit / 4);
  std::uint64_t fallback = open_file_limit > 2 * reserve ? open_file_limit - reserve : open_file_limit / 2;
  http::ServeOptions o;
  o.max_connections = whole_number("MAX_CONNECTIONS", limits.max_connections,
                                   std::min<std::uint64_t>(fallback, 10000), 1, 1u << 24);
  // Room sockets may hold three quarters of the connections, so that
  // sign-in, tickets and the API still get through when every room is full.
  o.max_taken = std::max<std::size_t>(1, o.max_connections * 3 / 4);
  // A quarter: at the default of 10000, room for a school behind one NAT
  // address with every pupil of ten classes online at once.
  o.max_per_client = whole_number("MAX_CONNECTIONS_PER_ADDRESS", limits.max_connections_per_address,
                                  std::max<std::size_t>(1, o.max_connections / 4), 1, 1u << 24);
  o.body_min_rate = whole_number("BODY_MIN_RATE", limits.body_min_rate, o.body_min_rate, 0, 1u << 30);
  o.body_grace = seconds(whole_number("BODY_GRACE_SECS", limits.body_grace, 10, 1, 3600));
  o.io_timeout = seconds(whole_number("IO_TIMEOUT_SECS", limits.io_timeout, 30, 1, 3600));
  o.header_timeout = seconds(whole_number("HEADER_TIMEOUT_SECS", limits.header_timeout, 30, 1, 3600));
  o.stop_drain = seconds(whole_number("SHUTDOWN_DRAIN_SECS", limits.stop_drain, 10, 0, 3600));
  return o;
}

std::chrono::seconds db_timeout(const std::optional<std::string>& value) {
  return std::chrono::seconds(whole_number("DB_TIMEOUT_SECS", value, 10, 1, 3600));
}

Task<void> shutdown_signal() {
  std::call_once(g_install_once, install_handlers);
  return wait_for_signal();
}

Task<void> serve(http::Router router, util::SocketAddr addr, http::ServeOptions options) {
  auto listener = co_await http::Listener::bind(addr);
  auto signal = shutdown_signal();
  log::info(kLogTarget, "listening", {log::raw("addr", addr.to_string())});
  std::exception_ptr failure;
  try {
    co_await http::serve(std::move(listener), std::move(router), std::move(signal), options);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw server_error(failure);
}

}  // namespace kw::startup
