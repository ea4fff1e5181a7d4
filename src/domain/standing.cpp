/*
 * Reads the blocked flag and role of a staff account for one request, in one of two ways. With
 * reads from the caller, the standing query and theirs share one connection; without them, the
 * read may be shared with other requests for the account. Both ways fill now, and the block is
 * judged in one place after them.
 */
#include "domain/standing.hpp"

#include "app_state.hpp"
#include "db/db.hpp"
#include "domain/roles.hpp"
#include "runtime/next_read.hpp"

namespace kw::domain::standing {

Task<std::string> require_unblocked(const AppState& state, const std::string& token,
                                    const auth::service::SessionInfo& session,
                                    std::string_view refusal, db::Reads then,
                                    bool (*admits)(std::string_view role)) {
  if (session.is_student || session.user_id.empty()) co_return std::string(roles::kStudent);
  db::StaffStanding now;
  if (then.send || then.read) {
    // The standing is read first, so now is filled before the test that decides on the caller's
    // read. The lambdas refer to this frame, which lasts until the await below ends.
    db::Reads reads{[&](db::Connection& c) {
                      db::send_staff_standing(c, session.user_id);
                      if (then.send) then.send(c);
                    },
                    [&](db::Connection& c) {
                      now = db::read_staff_standing(c, session.user_id);
                      if (!now.blocked && then.read && (!admits || admits(now.role))) then.read(c);
                    }};
    auto reading = state.db->with_reads_ahead(std::move(reads));
    co_await std::move(reading);
  } else {
    // The requests of one account that come together share one read.
    std::function<Task<std::shared_ptr<const db::StaffStanding>>()> read =
        [&]() -> Task<std::shared_ptr<const db::StaffStanding>> {
      auto got = co_await state.db->staff_standing(session.user_id);
      co_return std::make_shared<const db::StaffStanding>(std::move(got));
    };
    auto shared = runtime::next_read<db::StaffStanding>(state.db.get(), "standing:" + session.user_id, read);
    std::shared_ptr<const db::StaffStanding> got = co_await std::move(shared);
    // The result is shared and const, so it is copied: the role is moved out of now at the end,
    // and other waiters keep theirs.
    now = *got;
  }
  if (now.blocked) {
    state.auth->logout(token);
    throw BlockedError(std::string(refusal));
  }
  co_return std::move(now.role);
}

}  // namespace kw::domain::standing
