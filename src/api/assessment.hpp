#pragma once
// The questionnaire routes: signed-in users fetch it and score their answers,
// admins fetch and replace it.
#include <memory>

#include "api/kept.hpp"
#include "app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::assessment {

// GET /api/assessment/questionnaire, POST /api/assessment/score,
// GET and PUT /api/admin/assessment/questionnaire.
Task<http::Response> questionnaire(const AppState& state, kept::Answers& answers, http::Request req);
Task<http::Response> score(const AppState& state, http::Request req);
Task<http::Response> admin_get_questionnaire(const AppState& state, kept::Answers& answers, http::Request req);
Task<http::Response> admin_put_questionnaire(const AppState& state, http::Request req);

http::Router routes(const AppState& state, std::shared_ptr<kept::Answers> answers);

}  // namespace kw::api::assessment
