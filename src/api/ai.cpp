#include "api/ai.hpp"

#include <algorithm>

#include "ai/hub.hpp"
#include "ai/messages.hpp"
#include "ai/prompt.hpp"
#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "auth/service.hpp"
#include "db/db.hpp"
#include "domain/ai_settings_update.hpp"
#include "domain/career_worlds.hpp"
#include "domain/matching.hpp"
#include "domain/matching_json.hpp"
#include "domain/profession.hpp"
#include "domain/professions.hpp"
#include "json/json.hpp"

namespace ais = kw::domain::ai_settings;

template <>
struct kw::json::Record<kw::ai::ChatMessage> {
  using T = kw::ai::ChatMessage;
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields =
      std::make_tuple(kw::json::field("role", &T::role), kw::json::field("content", &T::content));
};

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

struct AdviseRequest {
  std::vector<kw::ai::ChatMessage> messages;
  bool share_profile = false;
  std::optional<kw::domain::matching::MatchProfile> profile;
  std::optional<std::string> booth_slug;
};

struct AdviseResponse {
  std::string content;
};

}  // namespace

template <>
struct kw::json::Record<AdviseRequest> {
  static constexpr std::string_view name = "AdviseRequest";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("messages", &AdviseRequest::messages),
      kw::json::field("share_profile", &AdviseRequest::share_profile).or_default(),
      kw::json::field("profile", &AdviseRequest::profile).or_default(),
      kw::json::field("booth_slug", &AdviseRequest::booth_slug).or_default());
};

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

namespace {

constexpr std::size_t kPicks = 8;
constexpr std::uint64_t kRecommendations = 8;
constexpr std::size_t kProfileSlugs = 5;
constexpr const char* kTooManyQuestions = "Zu viele Fragen an ZORVA. Bitte in ein paar Minuten erneut versuchen.";

// The pupil's texts reach the system text only in the form they claim to
// have, so they cannot carry instructions of their own: up to three RIASEC
// letters, and a lowercase kebab-case slug (or nothing at all).
bool is_type_code(std::string_view code) {
  return code.size() <= 3 && std::all_of(code.begin(), code.end(), [](char c) {
           return std::string_view("RIASEC").find(c) != std::string_view::npos;
         });
}
bool is_booth_slug(std::string_view slug) { return slug.empty() || domain::career_worlds::is_valid_slug(slug); }

// The last user message: what the picks by keyword are made for.
std::string query_of(const std::vector<kw::ai::ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == "user") return it->content;
  return {};
}

std::optional<std::string> profile_block(const AdviseRequest& body, const std::vector<std::string>& recommended) {
  if (!body.share_profile || !body.profile || !body.profile->riasec) return std::nullopt;
  const auto& riasec = *body.profile->riasec;
  auto type_code = riasec.type_code && is_type_code(*riasec.type_code) ? riasec.type_code : std::nullopt;
  std::vector<std::string> top(recommended.begin(), recommended.begin() + std::min(recommended.size(), kProfileSlugs));
  return kw::ai::format_profile_block(type_code, riasec.scores, top);
}

// Everything after the session, in its order: the messages, the limit, the
// switch, the catalogue, the system text, and one call of the service.
Task<std::string> answer(AppState state, std::optional<std::string> address, const std::string& token,
                         AdviseRequest body) {
  kw::ai::validate_advise_messages(body.messages);
  if (!state.auth->rate_limiter().allow_advise(address, token)) throw ApiError::too_many_requests(kTooManyQuestions);
  if (!state.ai->enabled()) throw kw::ai::AiError::not_configured();
  auto professions = co_await domain::professions::list(state.db);
  // The query is the last message whose role is exactly "user" as it came;
  // only what the service is sent has its roles trimmed.
  const std::string query = query_of(body.messages);
  kw::ai::trim_roles(body.messages);
  std::vector<std::string> recommended;
  if (body.share_profile && body.profile) {
    for (auto& r : domain::matching::recommend(professions, {*body.profile, kRecommendations}))
      recommended.push_back(std::move(r.slug));
  }
  auto context = kw::ai::profession_context(professions, query, recommended, kPicks);
  auto block = profile_block(body, recommended);
  auto booth = body.booth_slug && is_booth_slug(*body.booth_slug) ? body.booth_slug : std::nullopt;
  auto settings = state.ai->settings();
  auto system = kw::ai::build_advisor_system(settings.system_prompt, block, booth, context);
  kw::ai::ChatRequest request{std::move(system), std::move(body.messages)};
  auto completion = co_await state.ai->complete(std::move(request));
  co_return std::move(completion.content);
}

}  // namespace

Task<http::Response> status(const AppState& state, http::Request req) {
  co_await admin_auth::require_session(state, req.headers);
  co_return http::Response::json(200, json::write(AiStatus{state.ai->enabled()}));
}

Task<http::Response> advise(const AppState& state, http::Request req) {
  auto body = co_await json_body<AdviseRequest>(req);
  auto [token, session] = co_await admin_auth::require_session(state, req.headers);
  auto content = co_await answer(state, auth::client_address(state, req), token, std::move(body));
  co_return http::Response::json(200, json::write(AdviseResponse{std::move(content)}));
}

Task<http::Response> admin_get_settings(const AppState& state, http::Request req) {
  co_await admin_auth::require_admin(state, req.headers);
  auto settings = co_await ais::stored_or_env(state.db, state.ai);
  co_return http::Response::json(200, json::write(settings.to_public()));
}

Task<http::Response> admin_put_settings(const AppState& state, http::Request req) {
  auto body = co_await json_body<ais::UpdateAiSettingsBody>(req);
  co_await admin_auth::require_admin(state, req.headers);
  auto settings = co_await ais::update(state.db, state.ai, std::move(body));
  co_return http::Response::json(200, json::write(settings.to_public()));
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.get("/api/ai/status", handler(state, &status));
  r.post("/api/ai/advise", handler(state, &advise));
  r.get("/api/admin/ai/settings", handler(state, &admin_get_settings));
  r.put("/api/admin/ai/settings", handler(state, &admin_put_settings));
  return r;
}

}  // namespace kw::api::ai
