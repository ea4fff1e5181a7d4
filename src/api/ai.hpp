#pragma once
// The advisor's endpoints: whether it can be used, one advise call, and the
// admin's view and update of its settings (never showing the key).
#include "app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::ai {

// GET /api/ai/status, POST /api/ai/advise: any live session.
Task<http::Response> status(const AppState& state, http::Request req);
Task<http::Response> advise(const AppState& state, http::Request req);
// GET and PUT /api/admin/ai/settings: admins only.
Task<http::Response> admin_get_settings(const AppState& state, http::Request req);
Task<http::Response> admin_put_settings(const AppState& state, http::Request req);

http::Router routes(const AppState& state);

}  // namespace kw::api::ai
