#include "startup/prepare.hpp"

#include "ai/hub.hpp"
#include "db/db.hpp"
#include "domain/ai_settings_update.hpp"
#include "domain/assessment.hpp"
#include "domain/users.hpp"
#include "log/log.hpp"
#include "seed/seed.hpp"
#include "startup/in_context.hpp"
#include "startup/staff.hpp"

namespace kw::startup {

namespace {

seed::fs::path seed_dir() {
  try {
    return seed::content_dir_from_env();
  } catch (const util::Error& e) {
    throw e.context("failed to resolve CONTENT_DIR for seed");
  }
}

// The last step: the content directory, when seeding is enabled.
Task<void> seed_content(AppState state) {
  // A hosted PostgreSQL installation is seeded only on request.
  const bool by_default = state.db->dialect() == db::Dialect::Sqlite;
  if (!seed::should_run_seed(by_default)) {
    log::info("kompasswerft::startup", "skipping content seed (RUN_SEED disabled or Postgres without RUN_SEED=1)");
    co_return;
  }
  seed::fs::path dir = seed_dir();
  co_await in_context("failed to seed sample content", seed::run(*state.db, *state.store, std::move(dir)));
}

// A stored row wins over the environment; an operator who restarted with
// other AI_* values learns which of them are not in force. Never the values:
// one of them is the key.
void report_overridden_ai_variables(const AppState& state, const Config& config) {
  const auto stored = state.ai->settings();
  const auto& env = config.ai;
  std::string names;
  for (const auto& name : config.ai_variables_set) {
    const bool differs = name == "AI_PROVIDER"   ? stored.provider != env.provider
                         : name == "AI_BASE_URL" ? stored.base_url != env.base_url
                         : name == "AI_MODEL"    ? stored.model != env.model
                                                 : stored.api_key != env.api_key;
    if (!differs) continue;
    if (!names.empty()) names += ',';
    names += name;
  }
  if (!names.empty())
    log::info("kompasswerft::startup", "stored advisor settings override the environment",
              {log::raw("variables", names)});
}

}  // namespace

std::vector<PrepareStep> prepare_steps() {
  std::vector<PrepareStep> steps;
  steps.push_back([](AppState state, const Config& config) -> Task<void> {
    co_await in_context("failed to bootstrap admin user",
                        domain::users::bootstrap_admin(std::move(state), config.bootstrap_admin));
  });
  // Only writes log lines; never stops the start-up.
  steps.push_back([](AppState state, const Config&) { return report_staff_accounts(std::move(state)); });
  steps.push_back([](AppState state, const Config&) -> Task<void> {
    co_await in_context("failed to seed assessment questionnaire", domain::assessment::ensure_seeded(*state.db));
  });
  // Replaces the environment's settings that the hub was built with.
  steps.push_back([](AppState state, const Config& config) -> Task<void> {
    co_await in_context("failed to seed AI settings", domain::ai_settings::ensure_seeded(state.db, state.ai));
    report_overridden_ai_variables(state, config);
  });
  steps.push_back([](AppState state, const Config&) { return seed_content(std::move(state)); });
  return steps;
}

Task<void> prepare_state(AppState state, const Config& config) {
  for (const auto& step : prepare_steps()) co_await step(state, config);
}

}  // namespace kw::startup
