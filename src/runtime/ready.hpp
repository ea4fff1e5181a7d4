#pragma once
// Waiting on the event loop for a descriptor that another layer owns and
// drives (a database connection's socket, the signal pipe): only readiness is
// awaited here, never the bytes, so no stream type leaves the HTTP layer.
#include <chrono>

#include "runtime/task.hpp"

namespace kw::runtime {

enum class Ready { read, write };

// Waits on this loop until `fd` is ready for `what`, or until `deadline`;
// false at the deadline. A negative `fd` is never ready. The descriptor is
// only borrowed: it stays open, and an error of the wait itself shows in its
// owner's next step on it.
Task<bool> wait_ready(int fd, Ready what, std::chrono::steady_clock::time_point deadline);

}  // namespace kw::runtime
