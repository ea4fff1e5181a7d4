#pragma once
// GET /api/health: up, on which backend, for how long; staff also see how
// many sessions and presence players there are.
#include "app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::health {

// Always 200 with the status record; never fails.
Task<http::Response> get_health(const AppState& state, http::Request req);

// Whether the caller presents a live staff session whose account the
// database still holds unblocked with the teacher or admin role (judged as
// the teacher-or-admin guard judges it). Any refusal or failure is false.
Task<bool> staff_wants_occupancy(AppState state, http::Headers headers);

http::Router routes(const AppState& state);

}  // namespace kw::api::health
