#pragma once
// The progress export route: a signed-in client's export comes back with its
// digest and, when the server holds a secret, a signature.
#include "app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::progress {

// POST /api/progress/submit
Task<http::Response> submit_progress(const AppState& state, http::Request req);

http::Router routes(const AppState& state);

}  // namespace kw::api::progress
