// The staff-only members of the health answer, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.hpp"

namespace kw::test::api_health {
using namespace kw::api;
using namespace kw::api::health;
namespace {

class Health : public test::ApiTest {};

// The role stored in the session decides: the account's rows are not read,
// so demoting or blocking it changes nothing while the session lives, and
// health ends no session.
TEST_P(Health, StaffCountsFollowTheSessionsStoredRole) {
  std::string teacher = add_account("lehrer", {"teacher"});
  std::string demoted = add_account("ehemals", {"teacher"});
  std::string blocked = add_account("gesperrt", {"teacher"});
  std::string admin = add_account("chefin", {"admin"});
  const std::string teacher_token = staff_session(teacher, "lehrer", "teacher");
  const std::string demoted_token = staff_session(demoted, "ehemals", "teacher");
  const std::string blocked_token = staff_session(blocked, "gesperrt", "teacher");
  const std::string admin_token = staff_session(admin, "chefin", "admin");
  static constexpr db::Sql kDropRoles{"DELETE FROM user_roles WHERE user_id = ?1",
                                      "DELETE FROM user_roles WHERE user_id = $1"};
  execute(*db, kDropRoles, {db::text(demoted)});
  sync(set_user_blocked(*db, blocked, true));

  const std::vector<std::string> plain{"status", "backend", "uptime_secs"};
  const std::vector<std::string> staff{"status", "backend", "uptime_secs", "sessions", "presence_players"};
  struct Case {
    std::string name;
    test::HeaderList headers;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"no header", {}, plain},
      {"teacher", bearer(teacher_token), staff},
      {"admin", bearer(admin_token), staff},
      {"lower-case scheme", {{"authorization", "bearer " + teacher_token}}, plain},
      {"pupil", bearer(pupil_session()), plain},
      {"staff session opened as student", bearer(staff_session(teacher, "lehrer", "student")), plain},
      {"expired or unknown", bearer("qz_gone"), plain},
      {"roles deleted since sign-in", bearer(demoted_token), staff},
      {"blocked since sign-in", bearer(blocked_token), staff},
      {"account gone", bearer(staff_session("vanished", "weg", "admin")), staff},
  };
  for (const auto& c : cases) {
    auto a = call("GET", "/api/health", c.headers);
    ASSERT_EQ(a.status, 200u) << c.name;
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.keys(), c.keys) << c.name;
    EXPECT_EQ(a.json()["status"], "ok");
    EXPECT_EQ(a.json()["backend"], is_sqlite() ? "sqlite" : "postgres");
  }
  auto counted = call("GET", "/api/health", bearer(teacher_token)).json();
  EXPECT_EQ(counted["sessions"], 7);
  EXPECT_EQ(counted["presence_players"], 0);

  // Health left the blocked session alone: the next guarded request is the
  // one that refuses it.
  EXPECT_TRUE(session_live(blocked_token));
  auto me = call("GET", "/api/auth/me", bearer(blocked_token));
  EXPECT_EQ(me.status, 403u);
  EXPECT_EQ(me.error(), kw::domain::sign_in::kAccountBlocked);

  // With the database unreachable staff still get their counts.
  state.db = closed();
  rebuild_service();
  for (const auto& token : {teacher_token, admin_token, demoted_token}) {
    auto a = call("GET", "/api/health", bearer(token));
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.keys(), staff) << token;
  }
}

KW_BOTH_BACKENDS(Health);

}  // namespace
}  // namespace kw::test::api_health
