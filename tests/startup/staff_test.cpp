// The start-up report of staff accounts, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/accounts_fixture.hpp"
#include "support/log_capture.hpp"
#include "startup/staff.hpp"

namespace kw::test {
using namespace kw::startup;
namespace {

class Staff : public test::AccountsTest {};

TEST_P(Staff, StaffReportCountsAccountsAndAdmins) {
  test::LogCapture logs("info");
  // Clears earlier lines so that each call sees its own report alone. Any count other than one
  // comes back as text, which then shows up in the failed comparison.
  auto report = [&] {
    logs.clear();
    sync(startup::report_staff_accounts(state));
    auto lines = logs.lines();
    return lines.size() == 1 ? test::without_time(lines[0]) : "lines: " + std::to_string(lines.size());
  };
  EXPECT_EQ(report(),
            "WARN kompasswerft::startup: no staff accounts exist \u2014 every login will be refused; set "
            "BOOTSTRAP_ADMIN_USERNAME and BOOTSTRAP_ADMIN_PASSWORD and restart");
  add_account("eins", {"teacher"});
  // An account without roles still counts as staff, hence staff=2 below.
  add_account("zwei", {});
  EXPECT_EQ(report(),
            "WARN kompasswerft::startup: no account holds the admin role \u2014 the admin panel stays closed staff=2");
  // The last argument blocks the account, yet it is still counted as an admin.
  add_account("drei", {"admin"}, "pw", true);
  EXPECT_EQ(report(), "INFO kompasswerft::startup: staff accounts ready staff=3 admins=1");

  // Makes the count query fail; the report must log a warning instead of throwing. Comes last
  // because the table is gone afterwards.
  sync(db->with_connection([](db::Connection& c) { c.execute(db::Sql{"ALTER TABLE users RENAME TO users_gone"}); }));
  EXPECT_THAT(report(), ::testing::StartsWith("WARN kompasswerft::startup: could not count staff accounts err="));
}

KW_BOTH_BACKENDS(Staff);

}  // namespace
}  // namespace kw::test
