#include "startup/run.hpp"

#include <filesystem>
#include <vector>

#include "api/router.hpp"
#include "api/web.hpp"
#include "db/db.hpp"
#include "db/migrate.hpp"
#include "presence/presence.hpp"
#include "startup/config.hpp"
#include "startup/in_context.hpp"
#include "startup/prepare.hpp"
#include "startup/serve.hpp"
#include "util/error.hpp"
#include "log/log.hpp"
#include "auth/service.hpp"
#include "runtime/memory.hpp"
#include "runtime/periodic.hpp"
#include "web_origin.hpp"

namespace kw::startup {

Task<std::shared_ptr<db::Db>> connect_database(std::string url, std::chrono::milliseconds wait_limit) {
  auto handle = co_await in_context("failed to connect to database", db::Db::connect(std::move(url), wait_limit));
  co_await in_context("failed to run migrations", handle->run_migrations());
  log::info(kTarget, "database ready", {log::str("backend", handle->backend_name())});
  // A run that succeeds leaves every built-in migration applied and no other.
  log::info(kTarget, "schema migrated", {log::num("version", db::migrate::migrations(handle->dialect()).back().version)});
  co_return handle;
}

namespace {

// A start in another working directory would make a new, empty installation
// without a word: the start log says where the data is.
void log_state_location(const std::string& url, const std::filesystem::path& scenes_dir) {
  std::vector<log::Field> fields;
  for (const auto& [name, value] : db::describe_url(url)) fields.push_back(log::str(name, value));
  std::error_code ec;
  const auto store = std::filesystem::absolute(scenes_dir, ec);
  fields.push_back(log::str("store", (ec ? scenes_dir : store.lexically_normal()).string()));
  log::emit(log::Level::Info, kTarget, "state location", fields);
}

}  // namespace

Task<AppState> build_state(const Config& config) {
  auto trusted = trusted_proxies(config);
  if (!trusted.empty()) {
    // As the server reads them: a mapped block shows as the IPv4 block it is.
    std::string names;
    for (const auto& n : trusted) {
      if (!names.empty()) names += ',';
      names += n.to_string();
    }
    log::info(kTarget, "trusted proxies", {log::raw("networks", names)});
  }
  const std::size_t rate_limit_keys = rate_limit_max_keys(config);
  const auto& url = config.database_url;
  const std::chrono::milliseconds wait_limit = db_timeout(config.db_timeout);
  auto secret = config.progress_secret;
  if (!secret) {
    if (db::is_postgres_url(url))
      throw util::Error(
          "PROGRESS_HMAC_SECRET is required for Postgres (Vantmoor). Digest-only exports are LAN/SQLite only.");
    log::warn(kTarget, "PROGRESS_HMAC_SECRET unset \u2014 progress exports will be digest-only (no HMAC)");
  }
  auto handle = co_await connect_database(url, wait_limit);
  AppState state = co_await in_context("failed to open content store",
                                        AppState::with_store(std::move(handle), config.scenes_dir, std::move(secret),
                                                             config.ai, config.ai_proxies, rate_limit_keys));
  log_state_location(url, config.scenes_dir);
  state.trusted_proxies = std::move(trusted);
  state.web_origin = web_origin::resolve(config.web_origin, config.public_base_url);
  if (state.web_origin)
    log::info(kTarget, "Hub WebSocket Origin locked", {log::str("origin", *state.web_origin)});
  co_await prepare_state(state, config);
  co_return state;
}

// Expired limiter keys would otherwise wait for the next request of their
// family, and the pages a busy spell freed for the next allocation.
constexpr auto kHousekeepingInterval = std::chrono::seconds(10);
// A sweep that frees this many keys (some 300 KiB) is worth a trim of its own.
constexpr std::size_t kSweepWorthATrim = 1000;

Task<void> run(Config config) {
  auto addr = bind_addr(config);
  auto options = serve_options(config.serve_limits, raise_open_file_limit());
  auto state = co_await build_state(config);
  options.trusted_proxies = state.trusted_proxies;
  auto router = api::router_with_web(state, config.web_dir, config.site_dir);

  runtime::Periodic housekeeping(kHousekeepingInterval,
                                 [auth = state.auth, idle = std::make_shared<runtime::memory::IdleTrim>()] {
                                   idle->tick(auth->rate_limiter().sweep() >= kSweepWorthATrim);
                                 });
  std::exception_ptr failure;
  try {
    co_await serve(std::move(router), addr, options);
  } catch (...) {
    failure = std::current_exception();
  }
  housekeeping.stop();
  state.presence->displace_all();
  co_await state.db->close();
  log::info(kTarget, "stopped");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kw::startup
