#pragma once
// Two tasks at once, each run to its end.
#include "runtime/task.hpp"

namespace kw::runtime {

// Runs `first` and `second` side by side and returns when both have ended.
// Neither is cancelled when the other fails, so work one of them has handed
// to a pool is never cut short or left touching state the caller goes on to
// use. A failure of `first` is rethrown in preference to one of `second`.
Task<void> both(Task<void> first, Task<void> second);

}  // namespace kw::runtime
