#include "domain/standing.hpp"

#include "app_state.hpp"
#include "db/db.hpp"
#include "domain/roles.hpp"

namespace kw::domain::standing {

Task<std::string> require_unblocked(AppState state, std::string token, auth::service::SessionInfo session,
                                    std::string_view refusal, ReadOn then) {
  if (session.is_student || session.user_id.empty()) co_return std::string(roles::kStudent);
  db::StaffStanding now = co_await state.db->with_connection([&](db::Connection& c) {
    db::StaffStanding read = db::read_staff_standing(c, session.user_id);
    if (!read.blocked && then) then(c, read.role);
    return read;
  });
  if (now.blocked) {
    state.auth->logout(token);
    throw BlockedError(std::string(refusal));
  }
  co_return std::move(now.role);
}

}  // namespace kw::domain::standing
