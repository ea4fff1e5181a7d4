/*
 * Answers a recommendation request in a fixed order: parse the body, require a session, ask the
 * rate limiter, then load the professions and rank them in memory. Refusals are thrown, so a later
 * step runs only when the earlier ones passed.
 */
#include "api/matching.hpp"

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "auth/service.hpp"
#include "domain/matching.hpp"
#include "domain/matching_json.hpp"
#include "domain/profession.hpp"
#include "domain/professions.hpp"

namespace kw::api::matching {

namespace {

namespace matching = domain::matching;

constexpr const char* kTooManyRequests = "Zu viele Empfehlungsanfragen. Bitte in ein paar Minuten erneut versuchen.";

}  // namespace

Task<http::Response> recommend(const AppState& state, http::Request req) {
  auto body = co_await json_body<matching::RecommendRequest>(req);
  auto [token, session] = co_await admin_auth::require_session(state, req.headers);
  // Needs the token from the session check, as the limit is asked with client address and token
  // together; a request refused here never loads the catalogue.
  if (!state.auth->rate_limiter().allow_matching(auth::client_address(state, req), token))
    throw ApiError::too_many_requests(kTooManyRequests);
  auto professions = co_await domain::professions::list(state.db);
  co_return http::Response::json(200, json::write(matching::recommend(professions, body)));
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.post("/api/matching/recommend", handler(state, &recommend));
  return r;
}

}  // namespace kw::api::matching
