/*
 * Answers the questionnaire routes for signed-in users and admins. Both GET handlers check the
 * caller themselves and then take their reply from the shared kept::Answers, through one common
 * route description. Scoring decodes the body, checks the session, applies the rate limit and only
 * then goes to the database. The admin's PUT stores a new questionnaire and replies with the
 * stored result.
 */
#include "api/assessment.hpp"

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "auth/service.hpp"
#include "db/db.hpp"
#include "domain/assessment.hpp"
#include "domain/assessment_json.hpp"

namespace kw::api::assessment {

namespace {

namespace assessment = domain::assessment;

constexpr const char* kTooManyScores =
    "Zu viele Fragebogen-Auswertungen. Bitte in ein paar Minuten erneut versuchen.";


using Questionnaire = assessment::AssessmentQuestionnaire;

// Describes how the kept answer is loaded and written. The loader passes on the revision already
// known, and the last function turns a questionnaire into JSON. The lambda holds the state by
// reference, so the state must outlive the route.
kept::Route<Questionnaire> current_questionnaire(const AppState& state) {
  return {"questionnaire", {},
          [&state](std::optional<db::ContentRevision> known) {
            return assessment::get_questionnaire_since(*state.db, known);
          },
          {}, [](const Questionnaire& q, std::monostate) { return json::write(q); }};
}

}  // namespace

Task<http::Response> questionnaire(const AppState& state, kept::Answers& answers, http::Request req) {
  // This check has to come before the kept answer is asked for, since the route description
  // contains no check of its own.
  co_await admin_auth::require_session(state, req.headers);
  auto answering = answers.answer(current_questionnaire(state));
  co_return co_await std::move(answering);
}

Task<http::Response> score(const AppState& state, http::Request req) {
  auto body = co_await json_body<assessment::ScoreRequest>(req);
  auto [token, session] = co_await admin_auth::require_session(state, req.headers);
  // The limit needs the token, so it follows the session check; it precedes scoring, so a refused
  // request costs no scoring work. A body that failed to decode has not been counted.
  if (!state.auth->rate_limiter().allow_assessment_score(auth::client_address(state, req), token))
    throw ApiError::too_many_requests(kTooManyScores);
  auto profile = co_await assessment::score(*state.db, std::move(body));
  co_return http::Response::json(200, json::write(profile));
}

Task<http::Response> admin_get_questionnaire(const AppState& state, kept::Answers& answers, http::Request req) {
  co_await admin_auth::require_admin(state, req.headers);
  // Uses the same description as the users' route, so both give the same JSON; only the check
  // before it differs.
  auto answering = answers.answer(current_questionnaire(state));
  co_return co_await std::move(answering);
}

Task<http::Response> admin_put_questionnaire(const AppState& state, http::Request req) {
  auto body = co_await json_body<assessment::AssessmentQuestionnaire>(req);
  co_await admin_auth::require_admin(state, req.headers);
  auto q = co_await assessment::put_questionnaire(*state.db, std::move(body));
  co_return http::Response::json(200, json::write(q));
}

http::Router routes(const AppState& state, std::shared_ptr<kept::Answers> answers) {
  http::Router r;
  // Both GET routes are given the same Answers object, which lets them share what is kept.
  r.get("/api/assessment/questionnaire", handler(state, kept::over(answers, &questionnaire)));
  r.post("/api/assessment/score", handler(state, &score));
  r.get("/api/admin/assessment/questionnaire", handler(state, kept::over(answers, &admin_get_questionnaire)));
  r.put("/api/admin/assessment/questionnaire", handler(state, &admin_put_questionnaire));
  return r;
}

}  // namespace kw::api::assessment
