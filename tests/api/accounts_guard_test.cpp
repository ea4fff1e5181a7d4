// The access guards, the admin user API behind them and the staff-only
// members of the health answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "support/api_fixture.hpp"
#include "api/admin_auth.hpp"

namespace kw::api::admin_auth {
namespace {

using test::sync;
using ::testing::HasSubstr;

// The texts are spelled out here and compared in full, so a changed wording in the guards fails
// these tests.
constexpr const char* kExpired = "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
constexpr const char* kBlocked = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";
// The two kPupil texts answer a pupil's session at a staff guard. The two kNot texts answer a
// staff session whose account lacks the role.
constexpr const char* kPupilAdmin = "Dieser Bereich ist nur f\u00fcr angemeldete Admins.";
constexpr const char* kPupilStaff = "Dieser Bereich ist nur f\u00fcr angemeldete Lehrkr\u00e4fte und Admins.";
constexpr const char* kNotAdmin = "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.";
constexpr const char* kNotStaff =
    "F\u00fcr diesen Bereich sind Lehrkraft- oder Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.";

// What one guard made of a request: passed with a role, or refused.
struct Verdict {
  // The default, 200 with an empty text, equals none of the expected verdicts, since each success
  // there names a role.
  unsigned status = 200;
  std::string text;  // the role on success
  // Comparing two arrays of verdicts with EXPECT_EQ rests on this operator.
  bool operator==(const Verdict&) const = default;
};

// GoogleTest prints a failing verdict through this operator, for example as "401 user not found"
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Verdict& v) { return os << v.status << " " << v.text; }

// Calls the guards directly with the fixture's state, without a route or the HTTP service in
// between.
class Guards : public test::ApiTest {
 protected:
  enum class Which { Session, Admin, TeacherOrAdmin };

  // Folds the ways a guard can end into one comparable value: a return becomes 200 with the role,
  // an ApiError its own status and message, and a store error what to_api_error makes of it. Other
  // exceptions pass through and fail the test.
  Verdict judge(Which which, const test::HeaderList& list) {
    http::Headers h;
    for (auto& [k, v] : list) h.add(k, v);
    try {
      switch (which) {
        // This role is the one the session has carried since sign-in, whereas the other two guards
        // return a role judged from the database.
        case Which::Session: return {200, sync(require_session(state, h)).second.role};
        case Which::Admin: return {200, sync(require_admin(state, h)).role};
        case Which::TeacherOrAdmin: return {200, sync(require_teacher_or_admin(state, h)).role};
      }
    } catch (const ApiError& e) {
      return {e.status, e.message};
    } catch (const db::DbError& e) {
      // The guards let a store failure pass; the handler adapter answers it so.
      auto answer = to_api_error(e);
      return {answer.status, answer.message};
    }
    // Reached only if which holds none of the three enumerators.
    return {};
  }

  // The three guards' verdicts on one request, each on a fresh copy of the session.
  std::array<Verdict, 3> judge_all(const std::function<test::HeaderList()>& make) {
    // make runs once per guard because a guard can end the session it is shown. With one shared
    // token the blocked row would give 403 and then 401 twice.
    return {judge(Which::Session, make()), judge(Which::Admin, make()), judge(Which::TeacherOrAdmin, make())};
  }
};

// The role guards follow the stored roles whatever role the session names, while require_session
// repeats the session's role.
TEST_P(Guards, JudgeRolesAndBlockingFromTheDatabase) {
  std::string teacher = add_account("lehrer", {"teacher"});
  std::string both = add_account("beides", {"teacher", "admin"});
  std::string blocked = add_account("gesperrt", {"admin"}, "correct horse", true);
  struct Case {
    std::string name;
    std::function<test::HeaderList()> request;
    std::array<Verdict, 3> verdicts;  // require_session, require_admin, require_teacher_or_admin
  };
  // Returns a function that opens a new session at each call. It captures by value because the
  // parameters are gone by the time it runs.
  auto session = [this](std::string id, std::string name, std::string role) {
    return [=, this] { return bearer(staff_session(id, name, role)); };
  };
  // Signed in as teacher, the account with both roles still passes the admin guard as "admin". The
  // reverse, an admin session whose account is now a teacher, is refused there. A session whose
  // account is missing or has no id passes require_session but neither role guard.
  const Case cases[] = {
      {"no header", [] { return test::HeaderList{}; },
       {{{401, "missing Authorization bearer token"}, {401, "missing Authorization bearer token"},
         {401, "missing Authorization bearer token"}}}},
      {"other scheme", [] { return test::HeaderList{{"authorization", "Token x"}}; },
       {{{401, "Authorization must be Bearer <token>"}, {401, "Authorization must be Bearer <token>"},
         {401, "Authorization must be Bearer <token>"}}}},
      {"unknown token", [] { return bearer("qz_nothing"); }, {{{401, kExpired}, {401, kExpired}, {401, kExpired}}}},
      {"pupil", [this] { return bearer(pupil_session()); },
       {{{200, "student"}, {401, kPupilAdmin}, {401, kPupilStaff}}}},
      {"teacher", session(teacher, "lehrer", "teacher"), {{{200, "teacher"}, {401, kNotAdmin}, {200, "teacher"}}}},
      {"teacher and admin", session(both, "beides", "teacher"),
       {{{200, "teacher"}, {200, "admin"}, {200, "admin"}}}},
      {"signed in as admin, now teacher", session(teacher, "lehrer", "admin"),
       {{{200, "admin"}, {401, kNotAdmin}, {200, "teacher"}}}},
      {"blocked", session(blocked, "gesperrt", "admin"), {{{403, kBlocked}, {403, kBlocked}, {403, kBlocked}}}},
      {"account gone", session("vanished", "weg", "admin"), {{{200, "admin"}, {401, kNotAdmin}, {401, kNotStaff}}}},
      {"no user id", session("", "leer", "admin"), {{{200, "admin"}, {401, kNotAdmin}, {401, kNotStaff}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_all(c.request), c.verdicts) << c.name;
}

// Blocking an account leaves its sessions in place; each one ends when a guard next sees it.
TEST_P(Guards, ABlockEndsEachSessionWhenItIsNextPresented) {
  std::string id = add_account("lehrer", {"teacher"});
  std::string first = staff_session(id, "lehrer", "teacher");
  std::string second = staff_session(id, "lehrer", "teacher");
  sync(db->set_user_blocked(id, true));
  // Blocked comes before the role check.
  EXPECT_EQ(judge(Which::Admin, bearer(first)), (Verdict{403, kBlocked}));
  // The refusal above removed the session, so the same token is now answered as expired and no
  // longer as blocked.
  EXPECT_EQ(judge(Which::Admin, bearer(first)), (Verdict{401, kExpired}));
  // session_info asks the session service without a guard, so it finds the second session although
  // the account is already blocked.
  EXPECT_NO_THROW(state.auth->session_info(second));
  EXPECT_EQ(judge(Which::Session, bearer(second)), (Verdict{403, kBlocked}));
  EXPECT_THROW(state.auth->session_info(second), kw::auth::service::AuthError);
}

TEST_P(Guards, WithoutTheDatabaseStaffGetAServerErrorAndPupilsPass) {
  std::string id = add_account("lehrer", {"teacher"});
  std::string staff = staff_session(id, "lehrer", "teacher");
  std::string pupil = pupil_session();
  // Puts a closed handle into the state after the sessions were opened. The sessions are still
  // found, and the first query for the staff account fails.
  auto gone = open();
  sync(gone->close());
  state.db = gone;
  for (auto which : {Which::Session, Which::Admin, Which::TeacherOrAdmin})
    EXPECT_EQ(judge(which, bearer(staff)).status, 500u);
  // A pupil's verdict needs no account lookup, so the closed database changes neither the pass
  // here nor the refusal below.
  EXPECT_EQ(judge(Which::Session, bearer(pupil)), (Verdict{200, "student"}));
  EXPECT_EQ(judge(Which::Admin, bearer(pupil)), (Verdict{401, kPupilAdmin}));
}

// Each test starts with one admin, whose session signs the requests.
class UsersApi : public test::ApiTest {
 protected:
  // A skip or a fatal failure in the base SetUp leaves only that function, so this one has to
  // check for both before it uses the database.
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_id = add_account("chefin", {"admin"});
    admin = bearer(staff_session(admin_id, "chefin", "admin"));
  }
  // Lets the tests aim a request at the admin's own account.
  std::string admin_id;
  test::HeaderList admin;
};

TEST_P(UsersApi, AdminsListCreateAndChangeAccounts) {
  // The blanks around the name and the capital letter of the role must be gone in the answer: "
  // Neu " becomes "Neu" and "Teacher" becomes "teacher".
  auto created = post_json("/api/admin/users", R"({"username":" Neu ","password":"geheim123","role":"Teacher"})", admin);
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(created.keys(),
            (std::vector<std::string>{"user_id", "username", "role", "blocked", "created_at", "last_login_at"}));
  auto made = created.json();
  EXPECT_EQ(made["username"], "Neu");
  EXPECT_EQ(made["role"], "teacher");
  EXPECT_EQ(made["blocked"], false);
  std::string id = made["user_id"];

  // Names are compared without regard to case, so "neu" collides with "Neu".
  auto again = post_json("/api/admin/users", R"({"username":"neu","password":"geheim123","role":"admin"})", admin);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.error(), "username already taken");

  auto role = put_json("/api/admin/users/" + id + "/role", R"({"role":"admin"})", admin);
  EXPECT_EQ(role.json()["role"], "admin");
  // %20 decodes to a blank on each side of the id, which has to be trimmed before the lookup.
  auto block = put_json("/api/admin/users/%20" + id + "%20/blocked", R"({"blocked":true})", admin);
  EXPECT_EQ(block.json()["blocked"], true);

  auto list = call("GET", "/api/admin/users", admin);
  ASSERT_EQ(list.status, 200u);
  // The admin from SetUp and "Neu" make two; the refused duplicate must not have added a third.
  ASSERT_EQ(list.json().size(), 2u);

  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string message;
  };
  // The first row's id is a single blank and counts as missing once trimmed. "nobody" with the
  // role "boss" gives 400 and not 404, so the role is checked before the account is looked up.
  const Case cases[] = {
      {"PUT", "/api/admin/users/%20/role", R"({"role":"teacher"})", 400, "missing user_id"},
      {"PUT", "/api/admin/users/nobody/role", R"({"role":"boss"})", 400, "role must be student, teacher, or admin"},
      {"PUT", "/api/admin/users/nobody/role", R"({"role":"teacher"})", 404, "user not found"},
      {"PUT", "/api/admin/users/" + admin_id + "/role", R"({"role":"teacher"})", 403,
       "cannot demote your own admin role"},
      {"PUT", "/api/admin/users/" + admin_id + "/blocked", R"({"blocked":true})", 403, "cannot block yourself"},
      {"PUT", "/api/admin/users/nobody/blocked", R"({"blocked":false})", 404, "user not found"},
      {"POST", "/api/admin/users", R"({"username":"x","password":"kurz","role":"teacher"})", 400,
       "password must be at least 8 characters"},
  };
  for (const auto& c : cases) {
    auto a = c.method == "PUT" ? put_json(c.target, c.body, admin) : post_json(c.target, c.body, admin);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.error(), c.message) << c.target;
  }
  // With a second unblocked admin, either may block the other.
  std::string other = add_account("vize", {"admin"});
  auto vize = bearer(staff_session(other, "vize", "admin"));
  auto last = put_json("/api/admin/users/" + admin_id + "/blocked", R"({"blocked":true})", vize);
  EXPECT_EQ(last.status, 200u) << last.body;
  // The blocked admin could not undo this alone, so the second admin, whose session is untouched,
  // lifts the block.
  auto back = put_json("/api/admin/users/" + admin_id + "/blocked", R"({"blocked":false})", vize);
  EXPECT_EQ(back.status, 200u);
}

TEST_P(UsersApi, MalformedBodiesAreAnsweredBeforeAnyGuard) {
  struct Case {
    std::string method, target, content_type, body;
    unsigned status;
    std::string text;
  };
  // An empty array fails because the array form needs one element for this body, and %ff decodes
  // to a byte that is not valid UTF-8.
  const Case cases[] = {
      {"POST", "/api/admin/users", "application/json", R"({"username":"x",)", 400, "Failed to parse"},
      {"POST", "/api/admin/users", "text/plain", R"({})", 415, "Content-Type"},
      {"POST", "/api/admin/users", "application/json", R"({"username":"x","password":"y"})", 422, "role"},
      {"PUT", "/api/admin/users/x/role", "application/json", R"([])", 422, "SetRoleBody with 1 element"},
      {"PUT", "/api/admin/users/x/blocked", "application/json", R"({"blocked":"true"})", 422, "blocked"},
      {"PUT", "/api/admin/users/%ff/blocked", "application/json", R"({"blocked":true})", 400, "Invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    // Without a session, as a pupil and as admin the answer must be the same, which shows that the
    // request is parsed before a guard looks at it.
    for (const auto& auth : {test::HeaderList{}, bearer(pupil_session()), admin}) {
      // A copy, because the loop variable is const and the content type differs from row to row.
      auto h = auth;
      h.emplace_back("content-type", c.content_type);
      auto a = call(c.method, c.target, h, c.body);
      EXPECT_EQ(a.status, c.status);
      EXPECT_THAT(a.content_type, HasSubstr("text/plain"));
      EXPECT_THAT(a.body, HasSubstr(c.text));
    }
  }
  // A well-formed body without a session meets the guard.
  auto a = post_json("/api/admin/users", R"({"username":"x","password":"geheim123","role":"teacher"})");
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.error(), "missing Authorization bearer token");
}

TEST_P(UsersApi, RoleChangesTakeEffectOnExistingSessionsAtOnce) {
  std::string id = add_account("lehrer", {"teacher"});
  // One session serves the whole test. It was opened as teacher and is never renewed, so the
  // changing answers come from the stored role.
  auto token = bearer(staff_session(id, "lehrer", "teacher"));
  EXPECT_EQ(call("GET", "/api/admin/users", token).error(), kNotAdmin);
  ASSERT_EQ(put_json("/api/admin/users/" + id + "/role", R"({"role":"admin"})", admin).status, 200u);
  EXPECT_EQ(call("GET", "/api/admin/users", token).status, 200u);
  ASSERT_EQ(put_json("/api/admin/users/" + id + "/role", R"({"role":"student"})", admin).status, 200u);
  // Taking the role away shuts out the session that was let in two lines earlier.
  EXPECT_EQ(call("GET", "/api/admin/users", token).status, 401u);
}

class Health : public test::ApiTest {};

TEST_P(Health, StaffCountsOnlyForLiveUnblockedStaff) {
  std::string teacher = add_account("lehrer", {"teacher"});
  std::string demoted = add_account("ehemals", {});
  std::string blocked = add_account("gesperrt", {"teacher"}, "correct horse", true);
  // Both lists are in answer order, since keys() is compared as a vector.
  const std::vector<std::string> plain{"status", "backend", "uptime_secs"};
  const std::vector<std::string> staff{"status", "backend", "uptime_secs", "sessions", "presence_players"};
  struct Case {
    std::string name;
    test::HeaderList headers;
    std::vector<std::string> keys;
  };
  // Kept in a variable because the end of the test asks whether this very session is gone.
  const std::string blocked_token = staff_session(blocked, "gesperrt", "teacher");
  // Health does not refuse a bad or missing token; it leaves out the two staff members. The
  // lower-case row holds a live teacher session and still gets the plain answer, because the
  // scheme must be written "Bearer".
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
  // The table opened six sessions and the blocked one has ended, which leaves five; this request
  // adds its own.
  EXPECT_GE(counted["sessions"].get<int>(), 5);
  EXPECT_EQ(counted["presence_players"], 0);
  // The blocked account's session ended, as at any guard.
  EXPECT_THROW(state.auth->session_info(blocked_token), kw::auth::service::AuthError);

  // With the database unreachable nobody counts as staff, and health still answers.
  auto gone = open();
  sync(gone->close());
  state.db = gone;
  // call() goes through the built service, so replacing state.db is followed by a rebuild before
  // the next request.
  rebuild_service();
  auto a = call("GET", "/api/health", bearer(staff_session(teacher, "lehrer", "teacher")));
  EXPECT_EQ(a.status, 200u);
  // A failed staff check gives the plain answer here, where the guards would answer 500.
  EXPECT_EQ(a.keys(), plain);
}

// Each of the three fixtures needs its own instantiation, or its TEST_P bodies would not run.
KW_BOTH_BACKENDS(Guards);
KW_BOTH_BACKENDS(UsersApi);
KW_BOTH_BACKENDS(Health);

}  // namespace
}  // namespace kw::api::admin_auth
