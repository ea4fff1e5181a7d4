#pragma once
// A start-up step's failure, told with what the step was doing.
#include <optional>
#include <utility>

#include "runtime/task.hpp"
#include "util/error.hpp"

namespace kw::startup {

// Awaits `step`; a util::Error it throws comes out with `context` added.
// The catch handler only notes the failure (runtime/task.hpp).
template <class T>
Task<T> in_context(const char* context, Task<T> step) {
  std::optional<util::Error> failure;
  try {
    co_return co_await std::move(step);
  } catch (const util::Error& e) {
    failure = e;
  }
  throw failure->context(context);
}

}  // namespace kw::startup
