#include "domain/standing.hpp"

#include "app_state.hpp"
#include "db/db.hpp"
#include "domain/roles.hpp"
#include "runtime/next_read.hpp"

namespace kw::domain::standing {

Task<std::string> require_unblocked(AppState state, std::string token, auth::service::SessionInfo session,
                                    std::string_view refusal, ReadOn then, SendAhead ahead) {
  if (session.is_student || session.user_id.empty()) co_return std::string(roles::kStudent);
  db::StaffStanding now;
  if (then) {
    auto send = [&](db::Connection& c) {
      db::send_staff_standing(c, session.user_id);
      if (ahead) ahead(c);
    };
    auto read = [&](db::Connection& c) {
      db::StaffStanding standing = db::read_staff_standing(c, session.user_id);
      if (!standing.blocked) then(c, standing.role);
      return standing;
    };
    now = co_await state.db->with_reads_ahead(send, read);
  } else {
    // The requests of one account that come together share one read.
    std::function<Task<std::shared_ptr<const db::StaffStanding>>()> read =
        [&]() -> Task<std::shared_ptr<const db::StaffStanding>> {
      auto got = co_await state.db->staff_standing(session.user_id);
      co_return std::make_shared<const db::StaffStanding>(std::move(got));
    };
    auto shared = runtime::next_read<db::StaffStanding>(state.db.get(), "standing:" + session.user_id, read);
    std::shared_ptr<const db::StaffStanding> got = co_await std::move(shared);
    now = *got;
  }
  if (now.blocked) {
    state.auth->logout(token);
    throw BlockedError(std::string(refusal));
  }
  co_return std::move(now.role);
}

}  // namespace kw::domain::standing
