/*
 * Serves the advisor's endpoints by turning requests into domain calls and the results into JSON.
 * The Record specialisations name the JSON keys by which bodies are decoded and replies written.
 * Handlers with a body decode it first, then check the session or the admin right, so a body that
 * fails to decode ends the request before its credentials are looked at. The domain layer works on
 * the shared state.ai and, for the settings, on the database as well.
 */
#include "api/ai.hpp"

#include "ai/hub.hpp"
#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "domain/advisor.hpp"
#include "domain/ai_settings_update.hpp"
#include "domain/matching_json.hpp"
#include "json/json.hpp"

namespace ai_settings = kw::domain::ai_settings;

template <>
struct kw::json::Record<kw::ai::ChatMessage> {
  using T = kw::ai::ChatMessage;
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields =
      std::make_tuple(kw::json::field("role", &T::role), kw::json::field("content", &T::content));
};

template <>
struct kw::json::Record<ai_settings::AiSettingsPublic> {
  using T = ai_settings::AiSettingsPublic;
  static constexpr std::string_view name = "AiSettingsPublic";
  // The reply says only whether a key is set. The key itself has no entry here, so adding one
  // would expose it to the settings page.
  static constexpr auto fields = std::make_tuple(
      kw::json::field("enabled", &T::enabled), kw::json::field("provider", &T::provider),
      kw::json::field("base_url", &T::base_url), kw::json::field("model", &T::model),
      kw::json::field("system_prompt", &T::system_prompt), kw::json::field("api_key_set", &T::api_key_set));
};

template <>
struct kw::json::Record<ai_settings::UpdateAiSettingsBody> {
  using T = ai_settings::UpdateAiSettingsBody;
  static constexpr std::string_view name = "UpdateAiSettingsBody";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("enabled", &T::enabled), kw::json::field("provider", &T::provider).stored(),
      kw::json::field("base_url", &T::base_url).stored(), kw::json::field("model", &T::model).stored(),
      kw::json::field("system_prompt", &T::system_prompt).or_default().stored(),
      kw::json::field("api_key", &T::api_key).or_default().stored(),
      kw::json::field("clear_api_key", &T::clear_api_key).or_default());
};

namespace {

struct AiStatus {
  bool enabled = false;
};

struct AdviseResponse {
  std::string content;
};

}  // namespace

template <>
struct kw::json::Record<kw::domain::advisor::AdviseRequest> {
  using T = kw::domain::advisor::AdviseRequest;
  static constexpr std::string_view name = "AdviseRequest";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("messages", &T::messages), kw::json::field("share_profile", &T::share_profile).or_default(),
      kw::json::field("profile", &T::profile).or_default(), kw::json::field("booth_slug", &T::booth_slug).or_default());
};

// The specialisations for the two local reply types stand outside the unnamed namespace, because
// C++ allows them only in a namespace that encloses kw::json.
template <>
struct kw::json::Record<AdviseResponse> {
  static constexpr std::string_view name = "AdviseResponse";
  static constexpr auto fields = std::make_tuple(kw::json::field("content", &AdviseResponse::content));
};

template <>
struct kw::json::Record<AiStatus> {
  static constexpr std::string_view name = "AiStatus";
  static constexpr auto fields = std::make_tuple(kw::json::field("enabled", &AiStatus::enabled));
};

namespace kw::api::ai {

Task<http::Response> status(const AppState& state, http::Request req) {
  // The returned session is dropped; the call matters only because it ends the request by throwing
  // when there is no valid session.
  co_await admin_auth::require_session(state, req.headers);
  co_return http::Response::json(200, json::write(AiStatus{state.ai->enabled()}));
}

Task<http::Response> advise(const AppState& state, http::Request req) {
  auto body = co_await json_body<domain::advisor::AdviseRequest>(req);
  auto [token, session] = co_await admin_auth::require_session(state, req.headers);
  // The address and token go along with the question, so the domain can tell callers apart. Moving
  // the body in the same call is fine in any argument order, as client_address reads only the
  // state and the request.
  auto answering = domain::advisor::answer(state, auth::client_address(state, req), token, std::move(body));
  auto content = co_await std::move(answering);
  co_return http::Response::json(200, json::write(AdviseResponse{std::move(content)}));
}

Task<http::Response> admin_get_settings(const AppState& state, http::Request req) {
  co_await admin_auth::require_admin(state, req.headers);
  auto settings = co_await ai_settings::stored_or_env(state.db, state.ai);
  // Settings pass through to_public() before they are written, here and after an update, so the
  // full settings object never reaches the JSON writer.
  co_return http::Response::json(200, json::write(settings.to_public()));
}

Task<http::Response> admin_put_settings(const AppState& state, http::Request req) {
  auto body = co_await json_body<ai_settings::UpdateAiSettingsBody>(req);
  co_await admin_auth::require_admin(state, req.headers);
  // The reply is built from what update returns and not from the body, which has been moved away
  // by then.
  auto settings = co_await ai_settings::update(state.db, state.ai, std::move(body));
  co_return http::Response::json(200, json::write(settings.to_public()));
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.get("/api/ai/status", handler(state, &status));
  r.post("/api/ai/advise", handler(state, &advise));
  // Reading and updating share one path and differ only in the method.
  r.get("/api/admin/ai/settings", handler(state, &admin_get_settings));
  r.put("/api/admin/ai/settings", handler(state, &admin_put_settings));
  return r;
}

}  // namespace kw::api::ai
