#include "domain/standing.hpp"

#include "app_state.hpp"
#include "db/db.hpp"
#include "domain/roles.hpp"

namespace kw::domain::standing {

Task<std::string> require_unblocked(AppState state, std::string token, auth::service::SessionInfo session,
                                    std::string_view refusal) {
  if (session.is_student || session.user_id.empty()) co_return std::string(roles::kStudent);
  db::StaffStanding now = co_await state.db->staff_standing(session.user_id);
  if (now.blocked) {
    state.auth->logout(token);
    throw BlockedError(std::string(refusal));
  }
  co_return std::move(now.role);
}

}  // namespace kw::domain::standing
