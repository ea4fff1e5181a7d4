// The staff-only members of the health answer, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.hpp"

namespace kw::test::api_health {
using namespace kw::api;
using namespace kw::api::health;
namespace {

class Health : public test::ApiTest {};

TEST_P(Health, StaffCountsOnlyForLiveUnblockedStaff) {
  std::string teacher = add_account("lehrer", {"teacher"});
  std::string demoted = add_account("ehemals", {});
  std::string blocked = add_account("gesperrt", {"teacher"}, "correct horse", true);
  const std::vector<std::string> plain{"status", "backend", "uptime_secs"};
  const std::vector<std::string> staff{"status", "backend", "uptime_secs", "sessions", "presence_players"};
  struct Case {
    std::string name;
    test::HeaderList headers;
    std::vector<std::string> keys;
  };
  const std::string blocked_token = staff_session(blocked, "gesperrt", "teacher");
  const Case cases[] = {
      {"no header", {}, plain},
      {"teacher", bearer(staff_session(teacher, "lehrer", "teacher")), staff},
      {"lower-case scheme", {{"authorization", "bearer " + staff_session(teacher, "lehrer", "teacher")}}, plain},
      {"pupil", bearer(pupil_session()), plain},
      {"expired or unknown", bearer("qz_gone"), plain},
      {"role taken away since sign-in", bearer(staff_session(demoted, "ehemals", "teacher")), plain},
      {"blocked since sign-in", bearer(blocked_token), plain},
      {"account gone", bearer(staff_session("vanished", "weg", "admin")), plain},
  };
  for (const auto& c : cases) {
    auto a = call("GET", "/api/health", c.headers);
    ASSERT_EQ(a.status, 200u) << c.name;
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.keys(), c.keys) << c.name;
    EXPECT_EQ(a.json()["status"], "ok");
    EXPECT_EQ(a.json()["backend"], is_sqlite() ? "sqlite" : "postgres");
  }
  auto counted = call("GET", "/api/health", bearer(staff_session(teacher, "lehrer", "teacher"))).json();
  EXPECT_GE(counted["sessions"].get<int>(), 5);
  EXPECT_EQ(counted["presence_players"], 0);
  // The blocked account's session ended, as at any guard.
  EXPECT_THROW(state.auth->session_info(blocked_token), kw::auth::service::AuthError);

  // With the database unreachable nobody counts as staff, and health still answers.
  auto gone = open();
  sync(gone->close());
  state.db = gone;
  rebuild_service();
  auto a = call("GET", "/api/health", bearer(staff_session(teacher, "lehrer", "teacher")));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.keys(), plain);
}

KW_BOTH_BACKENDS(Health);

}  // namespace
}  // namespace kw::test::api_health
