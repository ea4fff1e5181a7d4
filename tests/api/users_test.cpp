// The admin user API behind its guard, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.hpp"

namespace kw::test::api_users {
using namespace kw::api;
using namespace kw::api::users;
namespace {

using ::testing::HasSubstr;

// Compared as a whole with the error text, so a change in the guard's wording fails the role test
// below.
constexpr const char* kNotAdmin = "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.";

// Each test starts with one stored admin, "chefin", whose id and ready-made bearer header are kept
// in the fixture. List sizes in the tests count this account too.
class UsersApi : public test::ApiTest {
 protected:
  // A return or fatal failure inside the base SetUp does not stop this one, hence the explicit
  // check before the account and session helpers are used.
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_id = add_account("chefin", {"admin"});
    admin = bearer(staff_session(admin_id, "chefin", "admin"));
  }
  std::string admin_id;
  test::HeaderList admin;
};

TEST_P(UsersApi, AdminsListCreateAndChangeAccounts) {
  // The blanks around the name and the capital in the role are deliberate: the answer below shows
  // "Neu" and "teacher".
  auto created = post_json("/api/admin/users", R"({"username":" Neu ","password":"geheim123","role":"Teacher"})", admin);
  ASSERT_EQ(created.status, 200u) << created.body;
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(created.keys(),
            (std::vector<std::string>{"user_id", "username", "role", "blocked", "created_at", "last_login_at"}));
  auto made = created.json();
  EXPECT_EQ(made["username"], "Neu");
  EXPECT_EQ(made["role"], "teacher");
  EXPECT_EQ(made["blocked"], false);
  std::string id = made["user_id"];

  // "neu" collides with the stored "Neu", so names are taken regardless of case. The valid role
  // and password leave the name as the only ground for refusal.
  auto again = post_json("/api/admin/users", R"({"username":"neu","password":"geheim123","role":"admin"})", admin);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.error(), "username already taken");

  auto role = put_json("/api/admin/users/" + id + "/role", R"({"role":"admin"})", admin);
  EXPECT_EQ(role.json()["role"], "admin");
  // The id arrives as " id " after percent-decoding and still finds the account, so the path value
  // is trimmed.
  auto block = put_json("/api/admin/users/%20" + id + "%20/blocked", R"({"blocked":true})", admin);
  EXPECT_EQ(block.json()["blocked"], true);

  auto list = call("GET", "/api/admin/users", admin);
  ASSERT_EQ(list.status, 200u);
  // Two accounts: "chefin" from SetUp and "Neu". The refused duplicate left nothing behind.
  ASSERT_EQ(list.json().size(), 2u);

  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string message;
  };
  // The rows also pin the order of checks. "boss" for the unknown id "nobody" gives 400, while a
  // valid role for the same id gives 404, so the role is checked before the account is looked up.
  // An id of one blank counts as missing.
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
  // Blocking oneself was refused above; here the request comes from another admin. From here on
  // the test uses only the second admin's header, also to lift the block.
  auto last = put_json("/api/admin/users/" + admin_id + "/blocked", R"({"blocked":true})", vize);
  EXPECT_EQ(last.status, 200u) << last.body;
  auto back = put_json("/api/admin/users/" + admin_id + "/blocked", R"({"blocked":false})", vize);
  EXPECT_EQ(back.status, 200u);
}

TEST_P(UsersApi, MalformedBodiesAreAnsweredBeforeAnyGuard) {
  struct Case {
    std::string method, target, content_type, body;
    unsigned status;
    std::string text;
  };
  // 400 stands for broken JSON or an undecodable path (%ff is not UTF-8), 415 for the wrong
  // content type, 422 for valid JSON of the wrong shape.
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
    // The same answer is expected without a header, for a pupil and for an admin. If the guard ran
    // first, the first two would get its refusal instead.
    for (const auto& auth : {test::HeaderList{}, bearer(pupil_session()), admin}) {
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
  // This one token is used for the whole test; only the stored role changes between the calls.
  auto token = bearer(staff_session(id, "lehrer", "teacher"));
  EXPECT_EQ(call("GET", "/api/admin/users", token).error(), kNotAdmin);
  ASSERT_EQ(put_json("/api/admin/users/" + id + "/role", R"({"role":"admin"})", admin).status, 200u);
  EXPECT_EQ(call("GET", "/api/admin/users", token).status, 200u);
  ASSERT_EQ(put_json("/api/admin/users/" + id + "/role", R"({"role":"student"})", admin).status, 200u);
  // Unlike the teacher, who was told that admin rights are needed, a student's token from a staff
  // session is no longer accepted at all.
  EXPECT_EQ(call("GET", "/api/admin/users", token).status, 401u);
}

// GoogleTest runs TEST_P bodies only for an instantiated suite, so a new parameterised fixture
// needs its own line like this.
KW_BOTH_BACKENDS(UsersApi);

}  // namespace
}  // namespace kw::test::api_users
