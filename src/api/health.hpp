#pragma once
// GET /api/health: up, on which backend, for how long; staff also see how
// many sessions and presence players there are.
#include "app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::health {

// Always 200 with the status record; never fails.
Task<http::Response> get_health(const AppState& state, http::Request req);

// Whether the caller presents a live session opened with the teacher or
// admin role. The database is not asked: a session keeps counting as staff
// after its account was demoted or blocked, for as long as it lives.
bool staff_wants_occupancy(const AppState& state, const http::Headers& headers);

http::Router routes(const AppState& state);

}  // namespace kw::api::health
