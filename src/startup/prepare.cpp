#include "startup/prepare.hpp"

namespace kw::startup {

std::vector<PrepareStep> prepare_steps() {
  std::vector<PrepareStep> steps;
  return steps;
}

Task<void> prepare_state(AppState state) {
  for (const auto& step : prepare_steps()) co_await step.run(state);
}

}  // namespace kw::startup
