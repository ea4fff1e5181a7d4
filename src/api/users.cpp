/*
 * Serves the admin endpoints that list and create users and change a user's role or blocked state.
 * Each handler passes the admin check before it calls the domain layer, then writes the result as
 * JSON with status 200. The handlers keep no state of their own; an exception from a body read,
 * the check or the domain call leaves the coroutine before an answer is built.
 */
#include "api/users.hpp"

#include "api/admin_auth.hpp"
#include "api/error.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "json/json.hpp"

// The specializations in this file stand ahead of the handlers because C++ requires an explicit
// specialization to be declared before any use that would instantiate the template.
template <>
struct kw::json::Record<kw::domain::users::UserRecord> {
  using T = kw::domain::users::UserRecord;
  static constexpr std::string_view name = "UserRecord";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("user_id", &T::user_id), kw::json::field("username", &T::username),
      kw::json::field("role", &T::role), kw::json::field("blocked", &T::blocked),
      kw::json::field("created_at", &T::created_at), kw::json::field("last_login_at", &T::last_login_at));
};

template <>
struct kw::json::Record<kw::domain::users::CreateUserBody> {
  using T = kw::domain::users::CreateUserBody;
  static constexpr std::string_view name = "CreateUserBody";
  static constexpr auto fields =
      std::make_tuple(kw::json::field("username", &T::username).stored(), kw::json::field("password", &T::password),
                      kw::json::field("role", &T::role));
};

template <>
struct kw::json::Record<kw::domain::users::SetRoleBody> {
  using T = kw::domain::users::SetRoleBody;
  static constexpr std::string_view name = "SetRoleBody";
  static constexpr auto fields = std::make_tuple(kw::json::field("role", &T::role));
};

template <>
struct kw::json::Record<kw::domain::users::SetBlockedBody> {
  using T = kw::domain::users::SetBlockedBody;
  static constexpr std::string_view name = "SetBlockedBody";
  static constexpr auto fields = std::make_tuple(kw::json::field("blocked", &T::blocked));
};

namespace kw::api::users {

namespace {

namespace users = domain::users;

}  // namespace

Task<http::Response> list_users(const AppState& state, http::Request req) {
  // The returned admin is not needed here; awaiting the check matters because an exception from it
  // skips the listing.
  co_await admin_auth::require_admin(state, req.headers);
  auto users = co_await users::list(state);
  co_return http::Response::json(200, json::write(users));
}

Task<http::Response> create_user(const AppState& state, http::Request req) {
  // The body is read first, so if both this read and the admin check would throw, the request ends
  // with the body's error.
  auto body = co_await json_body<users::CreateUserBody>(req);
  co_await admin_auth::require_admin(state, req.headers);
  auto user = co_await users::create(state, std::move(body));
  co_return http::Response::json(200, json::write(user));
}

Task<http::Response> set_role(const AppState& state, http::Request req) {
  std::string user_id = req.param("user_id");
  auto body = co_await json_body<users::SetRoleBody>(req);
  auto admin = co_await admin_auth::require_admin(state, req.headers);
  // The acting admin's id goes first and the id from the path second; swapping them would change
  // whose role is set.
  auto user = co_await users::set_role(state, std::move(admin.user_id), std::move(user_id), std::move(body));
  co_return http::Response::json(200, json::write(user));
}

Task<http::Response> set_blocked(const AppState& state, http::Request req) {
  std::string user_id = req.param("user_id");
  auto body = co_await json_body<users::SetBlockedBody>(req);
  auto admin = co_await admin_auth::require_admin(state, req.headers);
  auto user =
      co_await users::set_blocked(state, std::move(admin.user_id), std::move(user_id), std::move(body));
  co_return http::Response::json(200, json::write(user));
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.get("/api/admin/users", handler(state, &list_users));
  r.post("/api/admin/users", handler(state, &create_user));
  // The name in braces must match the one the handler passes to req.param.
  r.put("/api/admin/users/{user_id}/role", handler(state, &set_role));
  r.put("/api/admin/users/{user_id}/blocked", handler(state, &set_blocked));
  return r;
}

}  // namespace kw::api::users
