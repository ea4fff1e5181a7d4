#include "domain/ai_settings_update.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "ai/hub.hpp"
#include "db/db.hpp"
#include "domain/stored.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace kw::domain::ai_settings {

namespace {

constexpr const char* kTarget = "kompasswerft::domain::ai_settings";
constexpr std::size_t kMaxBaseUrlLength = 2048;
constexpr std::size_t kMaxModelOrKeyLength = 512;

constexpr StoredAs<AiSettingsError> db_call{};

// The model and the key are sent in every call of the service, the key in a
// header line: a line break there would fail each call after the write.
void check_header_text(std::string_view member, std::string_view value) {
  if (util::has_control_character(value))
    throw AiSettingsError::bad_request(fmt::format("{} must not contain control characters", member));
  if (util::utf8::length(value) > kMaxModelOrKeyLength)
    throw AiSettingsError::bad_request(fmt::format("{} must be at most {} characters", member, kMaxModelOrKeyLength));
}

}  // namespace

AiSettingsError AiSettingsError::db(const db::DbError& e) { return {Kind::Db, e.message(), e.causes()}; }

bool is_acceptable_base_url(std::string_view url) {
  if (url.empty()) return true;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  auto scheme = util::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  return parsed->has_authority() && !parsed->host().empty() && !parsed->has_userinfo() && !parsed->has_query() &&
         !parsed->has_fragment();
}

Task<AiSettings> stored_or_env(std::shared_ptr<db::Db> db, std::shared_ptr<ai::AiHub> hub) {
  auto row = co_await db_call(db->get_ai_settings());
  if (row) co_return std::move(*row);
  co_return hub->environment();
}

Task<void> reload_hub(std::shared_ptr<db::Db> db, std::shared_ptr<ai::AiHub> hub) {
  // Numbered before the read: of overlapping loads the one that began last
  // read the newest row, and only it may stay in force.
  auto load = hub->begin_load();
  auto settings = co_await stored_or_env(std::move(db), hub);
  hub->reload(std::move(settings), load);
}

Task<void> ensure_seeded(std::shared_ptr<db::Db> db, std::shared_ptr<ai::AiHub> hub) {
  auto row = co_await db_call(db->get_ai_settings());
  if (!row) {
    auto settings = hub->environment();
    std::string provider = settings.provider;
    bool enabled = settings.enabled;
    co_await db_call(db->upsert_ai_settings(std::move(settings), util::now_rfc3339_offset()));
    log::info(kTarget, "seeded ai_settings from environment",
              {log::str("provider", provider), log::boolean("enabled", enabled)});
  }
  co_await reload_hub(std::move(db), std::move(hub));
}

Task<AiSettings> update(std::shared_ptr<db::Db> db, std::shared_ptr<ai::AiHub> hub, UpdateAiSettingsBody body) {
  std::string provider = util::ascii_lower(util::trim_unicode(body.provider));
  if (provider.empty()) throw AiSettingsError::bad_request("provider required");
  std::string base_url(util::trim_unicode(body.base_url));
  if (!is_acceptable_base_url(base_url))
    throw AiSettingsError::bad_request(
        "base_url must be empty or an absolute http or https URL without user info, query or fragment");
  if (base_url.size() > kMaxBaseUrlLength)
    throw AiSettingsError::bad_request(fmt::format("base_url must be at most {} characters", kMaxBaseUrlLength));
  std::string model(util::trim_unicode(body.model));
  check_header_text("model", model);
  std::optional<std::string> api_key;
  if (!body.clear_api_key && body.api_key && !is_blank(*body.api_key)) {
    api_key = std::string(util::trim_unicode(*body.api_key));
    check_header_text("api_key", *api_key);
  }

  AiSettings next = co_await stored_or_env(db, hub);
  next.enabled = body.enabled;
  next.provider = std::move(provider);
  next.base_url = std::move(base_url);
  next.model = std::move(model);
  next.system_prompt = std::move(body.system_prompt);
  if (body.clear_api_key) {
    next.api_key.clear();
  } else if (api_key) {
    next.api_key = std::move(*api_key);
  }
  co_await db_call(db->upsert_ai_settings(next, util::now_rfc3339_offset()));

  // The hub takes the row as read back, so when two updates overlap it ends
  // with the row that the database kept.
  auto load = hub->begin_load();
  std::optional<AiSettings> stored;
  try {
    stored = co_await db->get_ai_settings();
  } catch (const db::DbError&) {
    // What was just written is the best knowledge of the row.
  }
  hub->reload(stored ? std::move(*stored) : next, load);
  co_return next;
}

}  // namespace kw::domain::ai_settings
