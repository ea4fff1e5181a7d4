#pragma once
// The admin user API: list, create, change the role of and block staff
// accounts. Every route reads its request first, then requires an admin.
#include <tuple>

#include "app_state.hpp"
#include "domain/users.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "json/json.hpp"

namespace kw::api::users {

// GET and POST /api/admin/users, PUT /api/admin/users/{user_id}/role and
// /api/admin/users/{user_id}/blocked.
Task<http::Response> list_users(const AppState& state, http::Request req);
Task<http::Response> create_user(const AppState& state, http::Request req);
Task<http::Response> set_role(const AppState& state, http::Request req);
Task<http::Response> set_blocked(const AppState& state, http::Request req);

http::Router routes(const AppState& state);

}  // namespace kw::api::users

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
