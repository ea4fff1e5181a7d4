#include "api/ai.hpp"

#include "ai/hub.hpp"
#include "api/admin_auth.hpp"
#include "api/error.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "domain/ai_settings.hpp"
#include "json/json.hpp"

namespace ais = kw::domain::ai_settings;

template <>
struct kw::json::Record<ais::AiSettingsPublic> {
  using T = ais::AiSettingsPublic;
  static constexpr std::string_view name = "AiSettingsPublic";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("enabled", &T::enabled), kw::json::field("provider", &T::provider),
      kw::json::field("base_url", &T::base_url), kw::json::field("model", &T::model),
      kw::json::field("system_prompt", &T::system_prompt), kw::json::field("api_key_set", &T::api_key_set));
};

template <>
struct kw::json::Record<ais::UpdateAiSettingsBody> {
  using T = ais::UpdateAiSettingsBody;
  static constexpr std::string_view name = "UpdateAiSettingsBody";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("enabled", &T::enabled), kw::json::field("provider", &T::provider),
      kw::json::field("base_url", &T::base_url), kw::json::field("model", &T::model),
      kw::json::field("system_prompt", &T::system_prompt).or_default(),
      kw::json::field("api_key", &T::api_key).or_default(),
      kw::json::field("clear_api_key", &T::clear_api_key).or_default());
};

namespace {

struct AiStatus {
  bool enabled = false;
};

}  // namespace

template <>
struct kw::json::Record<AiStatus> {
  static constexpr std::string_view name = "AiStatus";
  static constexpr auto fields = std::make_tuple(kw::json::field("enabled", &AiStatus::enabled));
};

namespace kw::api::ai {

namespace {

http::Response ok_json(std::string body) { return http::Response::json(200, std::move(body)); }

}  // namespace

Task<http::Response> status(AppState state, http::Request req) {
  co_await admin_auth::require_session(state, req.headers);
  co_return ok_json(json::write(AiStatus{state.ai.enabled()}));
}

Task<http::Response> admin_get_settings(AppState state, http::Request req) {
  co_await admin_auth::require_admin(state, req.headers);
  auto settings = co_await ais::stored_or_env(state.db, state.ai);
  co_return ok_json(json::write(settings.to_public()));
}

Task<http::Response> admin_put_settings(AppState state, http::Request req) {
  auto body = co_await json_body<ais::UpdateAiSettingsBody>(req);
  co_await admin_auth::require_admin(state, req.headers);
  auto settings = co_await ais::update(state.db, state.ai, std::move(body));
  co_return ok_json(json::write(settings.to_public()));
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.get("/api/ai/status", handler(state, &status));
  r.get("/api/admin/ai/settings", handler(state, &admin_get_settings));
  r.put("/api/admin/ai/settings", handler(state, &admin_put_settings));
  return r;
}

}  // namespace kw::api::ai
