#pragma once
// Preparation of the stored state between building the application state and
// serving: each step finishes before the next and adds its own context.
#include <functional>
#include <vector>

#include "app_state.hpp"
#include "runtime/task.hpp"
#include "startup/config.hpp"

namespace kw::startup {

using PrepareStep = std::function<Task<void>(AppState, const Config&)>;

// The steps in their order of execution.
std::vector<PrepareStep> prepare_steps();
Task<void> prepare_state(AppState state, const Config& config);

}  // namespace kw::startup
