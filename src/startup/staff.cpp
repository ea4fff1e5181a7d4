/*
 * Reads the staff list once through the database handle in the state and turns it into one log
 * line: a warning when the list cannot be read, is empty or holds no administrator, otherwise both
 * counts.
 */
#include "startup/staff.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "db/db.hpp"
#include "domain/roles.hpp"
#include "log/log.hpp"
#include "startup/run.hpp"

namespace kw::startup {

Task<void> report_staff_accounts(AppState state) {
  std::vector<domain::users::UserRecord> users;
  std::optional<db::DbError> failure;
  try {
    users = co_await state.db->list_users();
  } catch (const db::DbError& e) {
    failure = e;
  }
  if (failure) {
    log::warn(kTarget, "could not count staff accounts", {log::raw("err", failure->message())});
    // A failed count ends the report, not the start: the task completes normally.
    co_return;
  }
  auto staff = static_cast<std::int64_t>(users.size());
  auto admins = std::count_if(users.begin(), users.end(),
                              [](const auto& u) { return u.role == domain::roles::kAdmin; });
  // Tested before the admin count, because no accounts also means no admins, and the milder
  // warning would then hide that nobody can log in.
  if (staff == 0) {
    log::warn(kTarget,
              "no staff accounts exist \u2014 every login will be refused; set BOOTSTRAP_ADMIN_USERNAME and "
              "BOOTSTRAP_ADMIN_PASSWORD and restart");
  } else if (admins == 0) {
    log::warn(kTarget, "no account holds the admin role \u2014 the admin panel stays closed",
              {log::num("staff", staff)});
  } else {
    log::info(kTarget, "staff accounts ready", {log::num("staff", staff), log::num("admins", admins)});
  }
}

}  // namespace kw::startup
