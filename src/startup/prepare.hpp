#pragma once
// Preparation of the stored state between building the application state and
// serving: each step finishes before the next and adds its own context.
#include <functional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "runtime/task.hpp"
#include "startup/config.hpp"

namespace kw::startup {

struct PrepareStep {
  std::string name;
  std::function<Task<void>(AppState, const Config&)> run;
};

// The steps in their order of execution.
std::vector<PrepareStep> prepare_steps();
Task<void> prepare_state(AppState state, const Config& config);

}  // namespace kw::startup
