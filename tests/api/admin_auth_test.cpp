// The access guards, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>

#include "support/api_fixture.hpp"
#include "api/admin_auth.hpp"
#include "api/handler.hpp"

namespace kw::test::api_admin_auth {
using namespace kw::api;
using namespace kw::api::admin_auth;
namespace {

using ::testing::HasSubstr;

// Compared word for word with what the guards answer, so both sides have to change together.
constexpr const char* kExpired = "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
constexpr const char* kBlocked = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";
constexpr const char* kPupilAdmin = "Dieser Bereich ist nur f\u00fcr angemeldete Admins.";
constexpr const char* kPupilStaff = "Dieser Bereich ist nur f\u00fcr angemeldete Lehrkr\u00e4fte und Admins.";
constexpr const char* kNotAdmin = "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.";
constexpr const char* kNotStaff =
    "F\u00fcr diesen Bereich sind Lehrkraft- oder Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.";

// What one guard made of a request: passed with a role, or refused.
struct Verdict {
  // 200 with an empty text matches no row of the table, where each success names a role.
  unsigned status = 200;
  std::string text;  // the role on success
  // std::array compares its elements with this operator when a whole row is checked.
  bool operator==(const Verdict&) const = default;
};

// Makes a failed comparison print the status and the text.
std::ostream& operator<<(std::ostream& os, const Verdict& v) { return os << v.status << " " << v.text; }

class Guards : public test::ApiTest {
 protected:
  // TeacherOrAdminReading: require_teacher_or_admin with a route's read.
  enum class Which { Session, Admin, TeacherOrAdmin, TeacherOrAdminReading };

  // Runs one guard and, for the variant with a read, also checks that the read and the verdict
  // agree. A mismatch gives status 0, which no test expects, with a text that says which way it
  // went.
  Verdict judge(Which which, const test::HeaderList& list) {
    bool read = false;  // whether the route's read ran
    Verdict v = judge_once(which, list, read);
    // The route's read runs exactly when the guard lets the request through.
    if (which == Which::TeacherOrAdminReading && read != (v.status == 200))
      return {0, read ? "the route read" : "the route did not read"};
    return v;
  }

  // Turns a return or an exception into a verdict and reports through read whether the route's
  // callback ran. The typed handlers have to stand before the catch-all, which would otherwise
  // take their exceptions too.
  Verdict judge_once(Which which, const test::HeaderList& list, bool& read) {
    // Being static, the statement can be used in the callback below without a capture.
    static constexpr db::Sql kOne{"SELECT 1"};
    http::Headers h;
    for (auto& [k, v] : list) h.add(k, v);
    try {
      switch (which) {
        case Which::Session: return {200, sync(require_session(state, h)).second.role};
        case Which::Admin: return {200, sync(require_admin(state, h)).role};
        case Which::TeacherOrAdmin: return {200, sync(require_teacher_or_admin(state, h)).role};
        case Which::TeacherOrAdminReading: {
          // The flag is set after the query, so a query that throws leaves it false. It is
          // captured by reference and belongs to judge, which outlives the call.
          db::Reads reads{{}, [&read](db::Connection& c) {
                            c.query(kOne);
                            read = true;
                          }};
          // sync finishes the guard before this scope ends, so the captured reference is still
          // valid when the callback runs.
          return {200, sync(require_teacher_or_admin(state, h, std::move(reads))).role};
        }
      }
    } catch (const ApiError& e) {
      return {e.status, e.message};
    } catch (const db::DbError& e) {
      // The guards let a store failure pass; the handler adapter answers it so.
      auto answer = to_api_error(e);
      return {answer.status, answer.message};
    } catch (...) {
      // Session and blocked-account refusals, as the handler adapter answers them.
      auto res = answer_failure(std::current_exception());
      // Wraps the text in an Answer so that error() extracts the message as it does for a real
      // response. The dereference relies on answer_failure having produced a text body.
      return {res.status, test::Answer{res.status, "", *res.text_body()}.error()};
    }
    // Not reached for the four enumerators, each of which returns or throws.
    return {};
  }

  // The three guards' verdicts on one request, each on a fresh copy of the session.
  std::array<Verdict, 3> judge_all(const std::function<test::HeaderList()>& make) {
    // A new request per guard is needed because a blocked account's session ends at the first
    // guard; reusing it would turn the next 403 into a 401.
    return {judge(Which::Session, make()), judge(Which::Admin, make()), judge(Which::TeacherOrAdmin, make())};
  }
};

// Each row gives a session a role of its own choosing, so a stored role that differs shows which
// of the two a guard uses.
TEST_P(Guards, JudgeRolesAndBlockingFromTheDatabase) {
  std::string teacher = add_account("lehrer", {"teacher"});
  std::string both = add_account("beides", {"teacher", "admin"});
  std::string blocked = add_account("gesperrt", {"admin"}, "correct horse", true);
  struct Case {
    std::string name;
    std::function<test::HeaderList()> request;
    std::array<Verdict, 3> verdicts;  // require_session, require_admin, require_teacher_or_admin
  };
  // The returned function opens a session when it is called, not here. It holds copies of its
  // arguments, as it outlives this call.
  auto session = [this](std::string id, std::string name, std::string role) {
    return [=, this] { return bearer(staff_session(id, name, role)); };
  };
  // "signed in as admin, now teacher" is the telling row: require_session still says "admin", the
  // admin guard refuses, and the third guard passes it as "teacher".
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
  for (const auto& c : cases) {
    EXPECT_EQ(judge_all(c.request), c.verdicts) << c.name;
    // Adding a read must not change the verdict, so the third entry of the row applies here too.
    // The request is built once more, because the earlier guards may have ended their sessions.
    EXPECT_EQ(judge(Which::TeacherOrAdminReading, c.request()), c.verdicts[2]) << c.name << ", with the route's read";
  }
}

TEST_P(Guards, ABlockEndsEachSessionWhenItIsNextPresented) {
  std::string id = add_account("lehrer", {"teacher"});
  std::string first = staff_session(id, "lehrer", "teacher");
  std::string second = staff_session(id, "lehrer", "teacher");
  sync(set_user_blocked(*db, id, true));
  // Blocked comes before the role check.
  EXPECT_EQ(judge(Which::Admin, bearer(first)), (Verdict{403, kBlocked}));
  // Presenting the token a second time finds no session, so the answer changes from blocked to
  // expired.
  EXPECT_EQ(judge(Which::Admin, bearer(first)), (Verdict{401, kExpired}));
  // Neither the block itself nor the refusals of the first session have touched the second one.
  EXPECT_NO_THROW(state.auth->session_info(second));
  EXPECT_EQ(judge(Which::Session, bearer(second)), (Verdict{403, kBlocked}));
  EXPECT_THROW(state.auth->session_info(second), kw::auth::service::AuthError);
}

TEST_P(Guards, WithoutTheDatabaseStaffGetAServerErrorAndPupilsPass) {
  std::string id = add_account("lehrer", {"teacher"});
  std::string staff = staff_session(id, "lehrer", "teacher");
  std::string pupil = pupil_session();
  // The sessions were opened before the swap and do not depend on this handle, so the staff token
  // is still recognised and the failure comes from the account lookup.
  auto gone = open();
  sync(gone->close());
  state.db = gone;
  // For the reading variant judge also requires that the callback did not run, or the status would
  // be 0 instead of 500.
  for (auto which : {Which::Session, Which::Admin, Which::TeacherOrAdmin, Which::TeacherOrAdminReading})
    EXPECT_EQ(judge(which, bearer(staff)).status, 500u);
  // Pupils have no staff account to look up, so they are passed or refused as they would be with a
  // working database.
  EXPECT_EQ(judge(Which::Session, bearer(pupil)), (Verdict{200, "student"}));
  EXPECT_EQ(judge(Which::Admin, bearer(pupil)), (Verdict{401, kPupilAdmin}));
}

// Without this instantiation the TEST_P bodies above would not run.
KW_BOTH_BACKENDS(Guards);

}  // namespace
}  // namespace kw::test::api_admin_auth
