#include "api/admin_auth.hpp"

#include "api/auth.hpp"
#include "api/error.hpp"
#include "domain/roles.hpp"
#include "domain/standing.hpp"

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

// The bearer token and its session; an unknown or expired token is
// AuthError::InvalidSession, the only refusal session_info makes.
std::pair<std::string, SessionInfo> live_session(const AppState& state, const http::Headers& headers) {
  std::string token = auth::bearer_token(headers);
  SessionInfo info = state.auth->session_info(token);
  return {std::move(token), std::move(info)};
}

bool passes(const RoleRule& rule, std::string_view role) {
  return role == roles::kAdmin || (rule.teacher_passes && role == roles::kTeacher);
}

// The blocked flag and the role come from one read; the route's reads, if
// any, follow on its connection when the role passes.
Task<SessionInfo> require_role(AppState state, http::Headers headers, RoleRule rule, GuardedRead read = {},
                               ReadAhead ahead = {}) {
  auto presented = live_session(state, headers);
  const std::string& token = presented.first;
  SessionInfo& info = presented.second;
  domain::standing::ReadOn then;
  if (read) {
    then = [&rule, &info, &read](db::Connection& c, const std::string& role) {
      if (!passes(rule, role)) return;
      SessionInfo as_read = info;
      as_read.role = role;
      read(c, as_read);
    };
  }
  domain::standing::SendAhead send;
  if (ahead && passes(rule, info.role)) send = [&ahead, &info](db::Connection& c) { ahead(c, info); };
  std::string role = co_await domain::standing::require_unblocked(state, token, info,
                                                                  domain::sign_in::kAccountBlocked, then, send);
  if (info.is_student) throw ApiError::unauthorized(rule.pupil_text);
  if (!passes(rule, role)) throw ApiError::unauthorized(rule.role_text);
  info.role = std::move(role);
  co_return std::move(info);
}

}  // namespace

Task<std::pair<std::string, SessionInfo>> require_session(AppState state, http::Headers headers) {
  auto [token, info] = live_session(state, headers);
  co_await domain::standing::require_unblocked(state, token, info);
  co_return std::pair{std::move(token), std::move(info)};
}

Task<SessionInfo> require_admin(AppState state, http::Headers headers) {
  return require_role(std::move(state), std::move(headers), kAdminOnly);
}

Task<SessionInfo> require_admin(AppState state, http::Headers headers, GuardedRead read, ReadAhead ahead) {
  return require_role(std::move(state), std::move(headers), kAdminOnly, std::move(read), std::move(ahead));
}

Task<SessionInfo> require_teacher_or_admin(AppState state, http::Headers headers) {
  return require_role(std::move(state), std::move(headers), kTeacherOrAdmin);
}

Task<SessionInfo> require_teacher_or_admin(AppState state, http::Headers headers, GuardedRead read,
                                           ReadAhead ahead) {
  return require_role(std::move(state), std::move(headers), kTeacherOrAdmin, std::move(read), std::move(ahead));
}

}  // namespace kw::api::admin_auth
