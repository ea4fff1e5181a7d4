#pragma once
// Career-world packages over HTTP: the admin's streaming upload, the admin
// list, and the download for every signed-in client.
#include <memory>

#include "api/kept.hpp"
#include "app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::career_worlds {

// POST /api/admin/career-worlds (multipart: "metadata" JSON and "scene" bytes).
Task<http::Response> upload_career_world(const AppState& state, http::Request req);
// GET /api/career-worlds
Task<http::Response> list_career_worlds(const AppState& state, kept::Answers& answers, http::Request req);
// GET /api/career-worlds/{slug}/download
Task<http::Response> download_career_world(const AppState& state, http::Request req);

// Two groups: the GET routes under the JSON body limit and its pre-check,
// the upload under its own limit of the scene plus 1 MiB and no pre-check.
http::Router routes(const AppState& state, std::shared_ptr<kept::Answers> answers);

}  // namespace kw::api::career_worlds
