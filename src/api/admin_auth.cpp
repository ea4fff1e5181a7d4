#include "api/admin_auth.hpp"

#include "api/auth.hpp"
#include "api/error.hpp"
#include "db/db.hpp"
#include "domain/roles.hpp"

namespace kw::api::admin_auth {

namespace {

using kw::auth::service::SessionInfo;
namespace roles = domain::roles;

struct RoleRule {
  const char* pupil_text;
  const char* role_text;
  bool teacher_passes;
};

constexpr RoleRule kAdminOnly{"Dieser Bereich ist nur f\u00fcr angemeldete Admins.",
                              "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.",
                              false};
constexpr RoleRule kTeacherOrAdmin{
    "Dieser Bereich ist nur f\u00fcr angemeldete Lehrkr\u00e4fte und Admins.",
    "F\u00fcr diesen Bereich sind Lehrkraft- oder Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.", true};

Task<SessionInfo> require_role(AppState state, http::Headers headers, RoleRule rule) {
  auto [token, info] = co_await require_session(state, std::move(headers));
  if (info.is_student) throw ApiError::unauthorized(rule.pupil_text);
  std::string role = co_await state.db->resolve_role_slug(info.user_id);
  bool passes = role == roles::kAdmin || (rule.teacher_passes && role == roles::kTeacher);
  if (!passes) throw ApiError::unauthorized(rule.role_text);
  info.role = std::move(role);
  co_return std::move(info);
}

}  // namespace

Task<std::pair<std::string, SessionInfo>> require_session(AppState state, http::Headers headers) {
  std::string token = auth::bearer_token(headers);
  SessionInfo info;
  try {
    info = state.auth->session_info(token);
  } catch (const kw::auth::service::AuthError&) {
    // Whatever failed, the client is told that its session is gone.
    throw ApiError::unauthorized(kw::auth::service::AuthError::invalid_session().message());
  }
  if (!info.is_student && !info.user_id.empty()) {
    const bool blocked = co_await state.db->is_user_blocked(info.user_id);
    if (blocked) {
      state.auth->logout(token);
      throw ApiError::forbidden(auth::kAccountBlocked);
    }
  }
  co_return std::pair{std::move(token), std::move(info)};
}

Task<SessionInfo> require_admin(AppState state, http::Headers headers) {
  return require_role(std::move(state), std::move(headers), kAdminOnly);
}

Task<SessionInfo> require_teacher_or_admin(AppState state, http::Headers headers) {
  return require_role(std::move(state), std::move(headers), kTeacherOrAdmin);
}

}  // namespace kw::api::admin_auth
