#include "startup/prepare.hpp"

#include "db/db.hpp"
#include "domain/ai_settings.hpp"
#include "domain/assessment.hpp"
#include "domain/users.hpp"
#include "log/log.hpp"
#include "seed/seed.hpp"
#include "startup/staff.hpp"

namespace kw::startup {

namespace {

// The last step: the content directory, when seeding is enabled.
Task<void> seed_content(AppState state) {
  // A hosted PostgreSQL installation is seeded only on request.
  const bool by_default = state.db->dialect() == db::Dialect::Sqlite;
  if (!seed::should_run_seed(by_default)) {
    log::info("kompasswerft::startup", "skipping content seed (RUN_SEED disabled or Postgres without RUN_SEED=1)");
    co_return;
  }
  seed::fs::path dir;
  try {
    dir = seed::content_dir_from_env();
  } catch (const util::Error& e) {
    throw e.context("failed to resolve CONTENT_DIR for seed");
  }
  try {
    co_await seed::run(*state.db, *state.store, std::move(dir));
  } catch (const util::Error& e) {
    throw e.context("failed to seed sample content");
  }
}

}  // namespace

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
  steps.push_back({"questionnaire seed", [](AppState state, const Config&) -> Task<void> {
                     try {
                       co_await domain::assessment::ensure_seeded(*state.db);
                     } catch (const util::Error& e) {
                       throw e.context("failed to seed assessment questionnaire");
                     }
                   }});
  // Replaces the environment's settings that the hub was built with.
  steps.push_back({"advisor settings", [](AppState state, const Config&) -> Task<void> {
                     try {
                       co_await domain::ai_settings::ensure_seeded(state.db, state.ai);
                     } catch (const util::Error& e) {
                       throw e.context("failed to seed AI settings");
                     }
                   }});
  steps.push_back({"content seed", [](AppState state, const Config&) { return seed_content(std::move(state)); }});
  return steps;
}

Task<void> prepare_state(AppState state, const Config& config) {
  for (const auto& step : prepare_steps()) co_await step.run(state, config);
}

}  // namespace kw::startup
