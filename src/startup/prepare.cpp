#include "startup/prepare.hpp"

#include "db/db.hpp"
#include "domain/assessment.hpp"
#include "domain/users.hpp"
#include "startup/staff.hpp"

namespace kw::startup {

std::vector<PrepareStep> prepare_steps() {
  std::vector<PrepareStep> steps;
  steps.push_back({"bootstrap admin", [](AppState state) -> Task<void> {
                     try {
                       co_await domain::users::bootstrap_admin(std::move(state));
                     } catch (const util::Error& e) {
                       throw e.context("failed to bootstrap admin user");
                     }
                   }});
  // Only writes log lines; never stops the start-up.
  steps.push_back({"staff report", [](AppState state) { return report_staff_accounts(std::move(state)); }});
  steps.push_back({"questionnaire seed", [](AppState state) -> Task<void> {
                     try {
                       co_await domain::assessment::ensure_seeded(*state.db);
                     } catch (const util::Error& e) {
                       throw e.context("failed to seed assessment questionnaire");
                     }
                   }});
  return steps;
}

Task<void> prepare_state(AppState state) {
  for (const auto& step : prepare_steps()) co_await step.run(state);
}

}  // namespace kw::startup
