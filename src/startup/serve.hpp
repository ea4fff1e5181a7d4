#pragma once
// Binding the listener, serving until Ctrl-C or SIGTERM, and the graceful stop.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/router.hpp"
#include "http/server.hpp"
#include "startup/config.hpp"
#include "util/socket_addr.hpp"
#include "runtime/task.hpp"

namespace kw::startup {

// Binds `addr` (util::Error "failed to bind <addr>" with the OS error as
// cause), writes "listening", serves until the shutdown signal and until the
// last HTTP connection has ended or the drain period is over. Any other
// failure is "server error".
Task<void> serve(http::Router router, util::SocketAddr addr, http::ServeOptions options = {});

// Raises the soft limit on open files to the hard limit; the limit now in force.
std::uint64_t raise_open_file_limit();

// MAX_CONNECTIONS (default: the open-file limit less a reserve for files and
// the database, at most 10000), MAX_CONNECTIONS_PER_ADDRESS (a quarter of
// MAX_CONNECTIONS), BODY_MIN_RATE (bytes per second, default
// 8192; 0 turns the rate off), BODY_GRACE_SECS (10), IO_TIMEOUT_SECS (30),
// HEADER_TIMEOUT_SECS (30), SHUTDOWN_DRAIN_SECS (10). Throws util::Error
// "invalid <NAME>: <value>" for a value that is not a whole number in range.
http::ServeOptions serve_options(const ServeLimits& limits, std::uint64_t open_file_limit);

// DB_TIMEOUT_SECS, the longest any one wait on the database may last
// (default 10, from 1 to 3600). Throws util::Error "invalid DB_TIMEOUT_SECS:
// <value>".
std::chrono::seconds db_timeout(const std::optional<std::string>& value);

// Installs the SIGINT and SIGTERM handlers at once (they stay installed for
// the rest of the process, so a second signal is absorbed) and returns the
// task that completes at the first signal after writing "shutdown signal
// received".
Task<void> shutdown_signal();

}  // namespace kw::startup
