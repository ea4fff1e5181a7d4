#pragma once
// Binding the listener, serving until Ctrl-C or SIGTERM, and the graceful stop.
#include "http/router.hpp"
#include "util/socket_addr.hpp"
#include "runtime/task.hpp"

namespace kw::startup {

// Binds `addr` (util::Error "failed to bind <addr>" with the OS error as
// cause), writes "listening", serves until the shutdown signal and until the
// last HTTP connection has ended. Any other failure is "server error".
Task<void> serve(http::Router router, util::SocketAddr addr);

// Installs the SIGINT and SIGTERM handlers at once (they stay installed for
// the rest of the process, so a second signal is absorbed) and returns the
// task that completes at the first signal after writing "shutdown signal
// received".
Task<void> shutdown_signal();

}  // namespace kw::startup
