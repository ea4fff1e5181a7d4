#include "startup/prepare.hpp"

#include "domain/users.hpp"
#include "startup/staff.hpp"

namespace kw::startup {

std::vector<PrepareStep> prepare_steps() {
  std::vector<PrepareStep> steps;
  steps.push_back({"bootstrap admin", [](AppState state, const Config& config) -> Task<void> {
                     try {
                       co_await domain::users::bootstrap_admin(std::move(state), config.bootstrap_admin);
                     } catch (const util::Error& e) {
                       throw e.context("failed to bootstrap admin user");
                     }
                   }});
  // Only writes log lines; never stops the start-up.
  steps.push_back(
      {"staff report", [](AppState state, const Config&) { return report_staff_accounts(std::move(state)); }});
  return steps;
}

Task<void> prepare_state(AppState state, const Config& config) {
  for (const auto& step : prepare_steps()) co_await step.run(state, config);
}

}  // namespace kw::startup
