#pragma once
// The recommendation route: the whole catalogue ranked against the profile
// a signed-in client sends.
#include "app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::matching {

// POST /api/matching/recommend
Task<http::Response> recommend(const AppState& state, http::Request req);

http::Router routes(const AppState& state);

}  // namespace kw::api::matching
