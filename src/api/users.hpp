#pragma once
// The admin user API: list, create, change the role of and block staff
// accounts. Every route reads its request first, then requires an admin.
#include "app_state.hpp"
#include "domain/users.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::users {

// GET and POST /api/admin/users, PUT /api/admin/users/{user_id}/role and
// /api/admin/users/{user_id}/blocked.
Task<http::Response> list_users(const AppState& state, http::Request req);
Task<http::Response> create_user(const AppState& state, http::Request req);
Task<http::Response> set_role(const AppState& state, http::Request req);
Task<http::Response> set_blocked(const AppState& state, http::Request req);

http::Router routes(const AppState& state);

}  // namespace kw::api::users
