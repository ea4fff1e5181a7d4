// The standing of a presented session: a blocked staff account loses it, any
// other gets the role its account holds now, a pupil reads nothing; on both
// backends.
#include "domain/standing.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/accounts_fixture.hpp"

namespace kw::test::domain_standing {
using namespace kw::domain;
using namespace kw::domain::standing;
namespace {

using kw::auth::service::SessionInfo;

// What require_unblocked made of a session: the role, or the refusal.
struct Verdict {
  std::string role;
  std::string refusal;  // "blocked: <text>" or "db: <text>"
  std::optional<std::string> read_as;  // the role `then` ran with, if it ran
  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << "role=" << v.role << " refusal=" << v.refusal << " read_as=" << v.read_as.value_or("<not run>");
}

class Standing : public AccountsTest {
 protected:
  // The token of a staff session opened as `role`, which need not be the
  // role the account holds.
  std::string staff(const std::string& user_id, const std::string& role) {
    return state.auth->create_staff_session(user_id, "kim", role, false).token;
  }

  // require_unblocked with a `then` that reads the account's standing on the
  // connection it is given.
  Verdict judge(const std::string& token, std::optional<std::string_view> refusal = std::nullopt) {
    Verdict v;
    const SessionInfo session = state.auth->session_info(token);
    db::Reads then{{}, [&](db::Connection& c) {
                     EXPECT_FALSE(v.read_as) << "then ran twice";
                     v.read_as = db::read_staff_standing(c, session.user_id).role;
                   }};
    try {
      v.role = refusal ? sync(require_unblocked(state, token, session, *refusal, then))
                       : sync(require_unblocked(state, token, session, sign_in::kAccountBlocked, then));
    } catch (const BlockedError& e) {
      v.refusal = "blocked: " + e.message();
    } catch (const db::DbError& e) {
      v.refusal = "db: " + e.message();
    }
    return v;
  }
};
KW_BOTH_BACKENDS(Standing);

TEST_P(Standing, StaffGetTheRoleTheirAccountHoldsNowAndTheirReadRunsWithIt) {
  struct Case {
    const char* name;
    std::vector<std::string> roles;  // of the stored account
    std::string signed_in_as;
    std::string role;
  };
  const Case cases[] = {
      {"teacher", {"teacher"}, "teacher", "teacher"},
      {"teacher and admin", {"teacher", "admin"}, "teacher", "admin"},
      {"signed in as admin, now teacher", {"teacher"}, "admin", "teacher"},
      {"signed in as teacher, now admin", {"admin"}, "teacher", "admin"},
      {"no role at all", {}, "admin", "student"},
  };
  int accounts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = staff(add_account("kim" + std::to_string(++accounts), c.roles), c.signed_in_as);
    EXPECT_EQ(judge(token), (Verdict{c.role, "", c.role}));
    EXPECT_TRUE(session_live(token));
  }
  // An account that is gone is not blocked: its session passes as a student's.
  const std::string gone = staff("vanished", "admin");
  EXPECT_EQ(judge(gone), (Verdict{"student", "", "student"}));
  EXPECT_TRUE(session_live(gone));
}

TEST_P(Standing, ABlockedAccountLosesThePresentedSessionOnlyWithTheGivenRefusal) {
  const std::string id = add_account("gesperrt", {"admin"}, "correct horse", true);
  struct Case {
    const char* name;
    std::optional<std::string_view> refusal;  // none: the default
    std::string text;
  };
  const Case cases[] = {
      {"the default refusal", std::nullopt, sign_in::kAccountBlocked},
      {"the room's refusal", "account is blocked", "account is blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string presented = staff(id, "admin");
    const std::string other = staff(id, "admin");
    EXPECT_EQ(judge(presented, c.refusal), (Verdict{"", "blocked: " + c.text, std::nullopt}));
    EXPECT_FALSE(session_live(presented));
    EXPECT_TRUE(session_live(other)) << "ended only when it is presented itself";
    EXPECT_EQ(judge(other, c.refusal).refusal, "blocked: " + c.text);
    EXPECT_FALSE(session_live(other));
  }
  // Unblocked, the account passes again with a new session.
  sync(set_user_blocked(*db, id, false));
  EXPECT_EQ(judge(staff(id, "admin")), (Verdict{"admin", "", "admin"}));
}

// With the database closed, any read would fail: who gets "student" read nothing.
TEST_P(Standing, PupilsAndSessionsWithoutAnAccountReadNothing) {
  const std::string blocked_id = add_account("gesperrt", {"admin"}, "correct horse", true);
  SessionInfo pupil_with_an_id;
  pupil_with_an_id.user_id = blocked_id;
  pupil_with_an_id.nickname = "Mia";
  pupil_with_an_id.role = "student";
  pupil_with_an_id.group_id = "group-1";
  pupil_with_an_id.avatar_id = "c";
  pupil_with_an_id.is_student = true;
  struct Case {
    const char* name;
    std::string token;
    Verdict verdict;
  };
  const Case cases[] = {
      {"pupil", state.auth->create_student_session("Mia", "c", "group-1", std::nullopt), {"student", "", {}}},
      {"pupil session holding an account id", state.auth->insert_session(pupil_with_an_id, 60), {"student", "", {}}},
      {"staff session without an account id", staff("", "admin"), {"student", "", {}}},
      {"staff", staff(blocked_id, "admin"), {"", "db: attempted to acquire a connection on a closed pool", {}}},
  };
  state.db = closed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge(c.token), c.verdict);
    EXPECT_TRUE(session_live(c.token)) << "nobody is logged out without a read";
  }
}

}  // namespace
}  // namespace kw::test::domain_standing
