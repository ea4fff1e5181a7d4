/*
 * Decides whether the bearer of a token may use a route, in two steps: the token is looked up
 * among the live sessions, then the account's current standing is awaited from the database. The
 * role guards all end in require_role and differ in the rule they pass and in whether the route's
 * own reads travel along. The role stored in the session only decides whether those reads are sent
 * early; the one from the database decides access.
 */
#include "api/admin_auth.hpp"

#include "api/auth.hpp"
#include "api/error.hpp"
#include "domain/roles.hpp"
#include "domain/standing.hpp"

namespace kw::api::admin_auth {

namespace {

using kw::auth::service::SessionInfo;
namespace roles = domain::roles;

bool admin(std::string_view role) { return role == roles::kAdmin; }
bool staff(std::string_view role) { return role == roles::kAdmin || role == roles::kTeacher; }

// What sets one guard apart from another: the refusal for pupils, the refusal for staff without
// the role, and the test itself. The test is a plain function pointer, so the rules can be
// constants and the same test can be handed to the standing check.
struct RoleRule {
  const char* pupil_text;
  const char* role_text;
  bool (*passes)(std::string_view role);
};

constexpr RoleRule kAdminOnly{"Dieser Bereich ist nur f\u00fcr angemeldete Admins.",
                              "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.",
                              admin};
constexpr RoleRule kTeacherOrAdmin{
    "Dieser Bereich ist nur f\u00fcr angemeldete Lehrkr\u00e4fte und Admins.",
    "F\u00fcr diesen Bereich sind Lehrkraft- oder Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.", staff};

// The bearer token and its session; an unknown or expired token is
// AuthError::InvalidSession, the only refusal session_info makes.
Presented live_session(const AppState& state, const http::Headers& headers) {
  // The lookup needs the token, so it is moved into the result only afterwards.
  std::string token = auth::bearer_token(headers);
  SessionInfo info = state.auth->session_info(token);
  return {std::move(token), std::move(info)};
}

// The blocked flag and the role come from one read; the route's reads, if
// any, follow on its connection when the role passes.
Task<SessionInfo> require_role(const AppState& state, Presented shown, RoleRule rule, db::Reads reads = {}) {
  // Both references point into the by-value parameter, which lives in the coroutine's frame and so
  // outlasts the await below.
  const std::string& token = shown.first;
  SessionInfo& info = shown.second;
  // This is no refusal yet: a teacher promoted to admin since sign-in fails the test here but
  // passes the one on the database role, merely without the head start.
  if (!rule.passes(info.role)) reads.send = nullptr;  // likely refused: nothing goes ahead
  auto standing = domain::standing::require_unblocked(state, token, info, domain::sign_in::kAccountBlocked,
                                                      std::move(reads), rule.passes);
  std::string role = co_await std::move(standing);
  // Tested before the role, so that a pupil gets the text about signing in as staff rather than
  // the one about missing rights.
  if (info.is_student) throw ApiError::unauthorized(rule.pupil_text);
  if (!rule.passes(role)) throw ApiError::unauthorized(rule.role_text);
  // The handler gets the current role, not the one from sign-in.
  info.role = std::move(role);
  co_return std::move(info);
}

}  // namespace

// Applies no role rule, so pupils pass too, and info.role is still the one from sign-in.
Task<std::pair<std::string, SessionInfo>> require_session(const AppState& state, const http::Headers& headers) {
  auto [token, info] = live_session(state, headers);
  co_await domain::standing::require_unblocked(state, token, info);
  co_return std::pair{std::move(token), std::move(info)};
}

// Not a coroutine: the session lookup runs during the call, so a bad token throws before a task
// exists. The same holds for the overloads below that take headers.
Task<SessionInfo> require_admin(const AppState& state, const http::Headers& headers) {
  return require_role(state, live_session(state, headers), kAdminOnly);
}

Task<SessionInfo> require_admin(const AppState& state, const http::Headers& headers, db::Reads reads) {
  return require_role(state, live_session(state, headers), kAdminOnly, std::move(reads));
}

Task<SessionInfo> require_teacher_or_admin(const AppState& state, const http::Headers& headers) {
  return require_role(state, live_session(state, headers), kTeacherOrAdmin);
}

Task<SessionInfo> require_teacher_or_admin(const AppState& state, const http::Headers& headers, db::Reads reads) {
  return require_role(state, live_session(state, headers), kTeacherOrAdmin, std::move(reads));
}

Task<SessionInfo> require_teacher_or_admin(const AppState& state, Presented shown, db::Reads reads) {
  return require_role(state, std::move(shown), kTeacherOrAdmin, std::move(reads));
}

Presented presented(const AppState& state, const http::Headers& headers) { return live_session(state, headers); }

// Makes no session lookup, so getting a key does not show that the session is live.
std::string session_key(const http::Headers& headers) {
  return kw::auth::service::token_digest(auth::bearer_token(headers));
}

}  // namespace kw::api::admin_auth
