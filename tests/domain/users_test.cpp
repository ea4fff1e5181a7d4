// Account creation, the start-up admin, role and block changes with the
// last-admin rule, and the start-up staff report, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "db/accounts_tx.hpp"
#include "support/accounts_fixture.hpp"
#include "support/log_capture.hpp"
#include "domain/users.hpp"
#include "support/env_guard.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace kw::test::domain_users {
using namespace kw::domain;
using namespace kw::domain::users;
namespace {

using Kind = UserAdminError::Kind;

// The kind and the message mean something only when ok is false. A success carries Kind::Db as
// well, so a test checks ok before it looks at kind.
struct Outcome {
  bool ok = false;
  Kind kind = Kind::Db;
  std::string message;
  UserRecord record;
};

// Runs the task to its end and turns a UserAdminError into a value, so that a table can hold
// refusals and successes side by side. An exception of another type passes through to the caller.
Outcome outcome(Task<UserRecord> task) {
  try {
    return Outcome{true, Kind::Db, "", sync(std::move(task))};
  } catch (const UserAdminError& e) {
    return Outcome{false, e.kind(), e.message(), {}};
  }
}

// The start-up admin as the environment of the test sets it.
BootstrapAdmin configured() {
  // The name is read trimmed and the password raw, because spaces at the edges of a password
  // belong to it. " mit Leerzeichen " must reach the hash with both spaces.
  return {util::env::trimmed("BOOTSTRAP_ADMIN_USERNAME"), util::env::raw("BOOTSTRAP_ADMIN_PASSWORD")};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class Accounts : public test::AccountsTest {};

// The rows share one database and run in order, so an account made by an early row is still there
// for the later ones. The second row is a conflict just because the first has stored the same name
// in other case.
TEST_P(Accounts, CreationAppliesEveryRuleInOrder) {
  struct Case {
    std::string username, password, role;
    std::optional<Kind> refusal;  // none: created
    // One column serves both kinds of row: refusal decides whether it is compared with the message
    // or with the stored name.
    std::string text_or_name;     // refusal text, or the stored name
    std::string stored_role;
  };
  const std::string too_short = "username must be 1\u201364 characters";
  const Case cases[] = {
      {"  Kim Lehrer  ", "geheim123", " Teacher ", {}, "Kim Lehrer", "teacher"},
      {"kIM lEHRER", "geheim123", "teacher", Kind::Conflict, "username already taken", ""},
      {repeat("a", 64), "geheim123", "ADMIN", {}, repeat("a", 64), "admin"},
      {repeat("b", 65), "geheim123", "admin", Kind::BadRequest, too_short, ""},
      {repeat("\u00e4", 64), "geheim123", "teacher", {}, repeat("\u00e4", 64), "teacher"},
      {"   ", "geheim123", "teacher", Kind::BadRequest, too_short, ""},
      {"sieben", "1234567", "teacher", Kind::BadRequest, "password must be at least 8 characters", ""},
      {"umlaute", "\u00e4\u00f6\u00fc\u00df", "teacher", Kind::BadRequest,
       "password must be at least 8 characters", ""},
      {"leer", "        ", "teacher", {}, "leer", "teacher"},
      {"schueler", "geheim123", "student", Kind::BadRequest, "role must be teacher or admin", ""},
      {"ohne", "geheim123", "", Kind::BadRequest, "role must be teacher or admin", ""},
      {"", "abc", "student", Kind::BadRequest, too_short, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username + " / " + c.role);
    auto got = outcome(create(state, CreateUserBody{c.username, c.password, c.role}));
    if (c.refusal) {
      // Stops the whole test when a row that should be refused succeeds, because the extra account
      // would also upset the count at the end.
      ASSERT_FALSE(got.ok);
      EXPECT_EQ(got.kind, *c.refusal);
      EXPECT_EQ(got.message, c.text_or_name);
      continue;
    }
    ASSERT_TRUE(got.ok) << got.message;
    EXPECT_EQ(got.record.username, c.text_or_name);
    EXPECT_EQ(got.record.role, c.stored_role);
    EXPECT_FALSE(got.record.blocked);
    // A new account has not signed in yet; its last login starts out as the time of creation.
    EXPECT_EQ(got.record.created_at, got.record.last_login_at);
    // The form of a random UUID in lower case: the 4 opening the third group is the version, and
    // one of 8, 9, a or b opening the fourth is the variant.
    EXPECT_THAT(got.record.user_id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                            "[0-9a-f]{12}"));
    // Reads the role table itself, so a role that appears in the returned record but was not
    // stored would be noticed.
    EXPECT_EQ(role_rows(got.record.user_id), std::vector<std::string>{c.stored_role});
  }
  // Nothing refused left a trace.
  EXPECT_EQ(sync(db->list_users()).size(), 4u);
}

TEST_P(Accounts, CreationKeepsThePasswordExactlyAsGiven) {
  auto made = outcome(create(state, CreateUserBody{"raum", "  mit Rand  ", "teacher"}));
  ASSERT_TRUE(made.ok) << made.message;
  auto row = sync(db->find_user_by_username("raum"));
  ASSERT_TRUE(row);
  // The parameters are part of the stored string: Argon2id version 19 with 19456 KiB of memory,
  // two passes and one lane. A change of the hashing cost has to change this prefix too.
  EXPECT_TRUE(row->password_hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_TRUE(sync(auth::password::verify_password("  mit Rand  ", row->password_hash)));
  // The counterpart of the check above: if creation trimmed the password before hashing, this
  // shorter form would match.
  EXPECT_FALSE(sync(auth::password::verify_password("mit Rand", row->password_hash)));
}

TEST_P(Accounts, AccountAndRoleAreWrittenTogetherOrNotAtAll) {
  // A role the catalogue lacks: the account is not left behind without one.
  auto e = KW_EXPECT_DB_ERROR(sync(db::create_staff_user_with_role(*db, "id-1", "ohne", "$h", "t", "boss")),
                              db::DbError::Kind::Message);
  EXPECT_EQ(e.message(), "unknown role");
  // The empty list is the point of the case: the user row must be undone when the role cannot be
  // attached.
  EXPECT_TRUE(sync(db->list_users()).empty());

  // A name taken meanwhile (the check before the insert can race): the
  // unique index refuses, and no role row is left for the new id.
  add_account("Doppelt", {"teacher"});
  // Calls the store directly and so passes by the name check in create. The name differs from the
  // stored one in case alone, so the unique index has to ignore case to refuse it.
  e = KW_EXPECT_DB_ERROR(sync(db::create_staff_user_with_role(*db, "id-2", "doppelt", "$h", "t", "admin")),
                         db::DbError::Kind::Sql);
  EXPECT_TRUE(e.is_unique_violation());
  EXPECT_TRUE(role_rows("id-2").empty());
  EXPECT_EQ(sync(db->list_users()).size(), 1u);
}

TEST_P(Accounts, ANameTakenAfterTheCheckIsAStoreFailureNotAConflict) {
  // A rival creation of the same name that lands between the uniqueness
  // check and the insert: the unique index refuses the insert, and that
  // refusal stays a store failure (500), unlike the checked conflict (400).
  static constexpr db::Sql kRival{
      "CREATE TRIGGER rival_creation BEFORE INSERT ON users WHEN NEW.username = 'Wettlauf' BEGIN "
      "INSERT INTO users (user_id, username, created_at, last_login_at) VALUES ('rival', 'WETTLAUF', 't', 't'); "
      "END;",
      "CREATE FUNCTION rival_creation() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.username = 'Wettlauf' THEN "
      "INSERT INTO users (user_id, username, created_at, last_login_at) VALUES ('rival', 'WETTLAUF', 't', 't'); "
      "END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER rival_creation BEFORE INSERT ON users FOR EACH ROW EXECUTE FUNCTION rival_creation();"};
  // The trigger fires for the spelling 'Wettlauf' and inserts 'WETTLAUF', so its own insert does
  // not set it off again. The name check still finds the name free, because the rival appears only
  // while the insert is running.
  script(*db, kRival);
  auto got = outcome(create(state, CreateUserBody{"Wettlauf", "geheim123", "teacher"}));
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(got.kind, Kind::Db) << got.message;
  // The rival row was written within the refused insert and is undone with it, so neither account
  // remains.
  EXPECT_TRUE(sync(db->list_users()).empty());
}

// Each case runs on fresh accounts: the acting admin, a second unblocked
// admin (when asked for), a teacher, an account holding teacher and admin,
// and a blocked admin.
struct Scene {
  // Ids of the stored accounts. other_admin stays empty unless the scene was built with a second
  // admin.
  std::string acting, teacher, both, blocked_admin, other_admin;
};

class Changes : public test::AccountsTest {
 protected:
  // Without the second admin there are still two unblocked admins, "chefin" and "beides". A test
  // of the last-admin rule must first take the admin role from "beides".
  Scene scene(bool second_admin) {
    // The fixture and the flag are passed as arguments because a coroutine keeps its parameters in
    // its own frame, whereas captures would stay in the lambda object.
    return sync([](Changes& t, bool second_admin) -> Task<Scene> {
      const std::vector<std::string> admin{"admin"}, teacher{"teacher"}, both{"teacher", "admin"};
      Scene s;
      s.acting = co_await t.stored_account("chefin", admin);
      s.teacher = co_await t.stored_account("lehrer", teacher);
      s.both = co_await t.stored_account("beides", both);
      // The password is spelled out to reach the blocked flag that follows it.
      s.blocked_admin = co_await t.stored_account("gesperrt", admin, "correct horse", true);
      if (second_admin) s.other_admin = co_await t.stored_account("vize", admin);
      co_return s;
    }(*this, second_admin));
  }
};

TEST_P(Changes, RoleChangeRulesComeInTheirOrder) {
  struct Case {
    std::string name;
    // A function rather than a string, since the ids exist only once the scene of the row has been
    // built.
    std::function<std::string(const Scene&)> target;
    std::string role;
    bool single_admin;      // "beides" holds only the teacher role
    bool acting_elsewhere;  // the admin acting is none of the accounts
    std::optional<Kind> refusal;
    std::string text_or_role;
    // Empty means that the rows are not compared, not that the account should have no role.
    std::vector<std::string> rows_after;
  };
  // Two makers of targets: id picks a member of the scene once it exists, and lit gives a fixed
  // text whatever the scene.
  auto id = [](std::string Scene::*m) { return [m](const Scene& s) { return s.*m; }; };
  auto lit = [](std::string v) { return [v](const Scene&) { return v; }; };
  // The flags keep one rule from hiding another. In "own demotion" the account "beides" is still
  // an admin, so the refusal comes from the rule on one's own role. In "last unblocked admin" a
  // stranger acts, so that rule cannot answer first. Demoting the blocked admin passes although
  // one unblocked admin is left, because the blocked one was not counted: the number is 1 before
  // and after.
  const Case cases[] = {
      {"blank id", lit(" \t"), "teacher", false, false, Kind::BadRequest, "missing user_id", {}},
      {"role checked before existence", lit("nobody"), "boss", false, false, Kind::BadRequest,
       "role must be student, teacher, or admin", {}},
      {"empty role", id(&Scene::teacher), "", false, false, Kind::BadRequest,
       "role must be student, teacher, or admin", {}},
      {"unknown id", lit("nobody"), "teacher", false, false, Kind::NotFound, "user not found", {}},
      {"id in other case", [](const Scene& s) { return util::ascii_upper(s.teacher); }, "teacher", false, false,
       Kind::NotFound, "user not found", {}},
      {"trimmed id and role", [](const Scene& s) { return "  " + s.teacher + " "; }, " Admin ", false, false, {},
       "admin", {"admin"}},
      {"same role rewritten", id(&Scene::teacher), "teacher", false, false, {}, "teacher", {"teacher"}},
      {"own demotion", id(&Scene::acting), "teacher", false, false, Kind::Forbidden,
       "cannot demote your own admin role", {"admin"}},
      {"own admin role kept", id(&Scene::acting), "admin", false, false, {}, "admin", {"admin"}},
      {"teacher and admin to teacher", id(&Scene::both), "teacher", false, false, {}, "teacher", {"teacher"}},
      {"blocked admin is never the last", id(&Scene::blocked_admin), "student", true, false, {}, "student",
       {"student"}},
      {"last unblocked admin", id(&Scene::acting), "teacher", true, true, Kind::Forbidden,
       "cannot demote the last remaining admin", {"admin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from an empty store, as the scene uses the same names again and they must
    // be free. Role rows go before the users they belong to.
    sync(db->with_connection([](db::Connection& conn) {
      conn.execute(db::Sql{"DELETE FROM user_roles"});
      conn.execute(db::Sql{"DELETE FROM users"});
    }));
    Scene s = scene(false);
    // Replaces both roles of "beides" with teacher, which leaves "chefin" as the one unblocked
    // admin.
    if (c.single_admin) sync(set_user_role(*db, s.both, "teacher"));
    std::string target = c.target(s);
    std::string acting = c.acting_elsewhere ? "someone-else" : s.acting;
    auto got = outcome(set_role(state, acting, target, SetRoleBody{c.role}));
    if (c.refusal) {
      ASSERT_FALSE(got.ok);
      EXPECT_EQ(got.kind, *c.refusal);
      EXPECT_EQ(got.message, c.text_or_role);
    } else {
      ASSERT_TRUE(got.ok) << got.message;
      EXPECT_EQ(got.record.role, c.text_or_role);
      // The record must carry the trimmed id, which shows that the spaces were removed before the
      // account was looked up.
      EXPECT_EQ(got.record.user_id, util::trim_unicode(target));
    }
    if (!c.rows_after.empty()) {
      // Read from the table after refusals too, so a change that was refused but still written
      // would show up here.
      EXPECT_EQ(role_rows(std::string(util::trim_unicode(target))), c.rows_after);
    }
  }
}

TEST_P(Changes, DemotingOneOfTwoAdminsIsAllowed) {
  Scene s = scene(true);
  // Leaves two unblocked admins, "chefin" and "vize"; the next change takes the number from two to
  // one.
  sync(set_user_role(*db, s.both, "teacher"));
  auto got = outcome(set_role(state, s.acting, s.other_admin, SetRoleBody{"teacher"}));
  ASSERT_TRUE(got.ok) << got.message;
  EXPECT_EQ(got.record.role, "teacher");
  // Now the acting admin is the last one, and is protected even from another admin.
  got = outcome(set_role(state, s.other_admin, s.acting, SetRoleBody{"student"}));
  // By now "vize" holds the teacher role and is not the target, so this refusal rests on the
  // number of admins left and not on who asks.
  EXPECT_EQ(got.message, "cannot demote the last remaining admin");
}

// Unlike the role changes, all rows here share one scene and build on each other: "already
// blocked" needs the teacher blocked by the row before it, and the last row lifts a block the
// scene set up.
TEST_P(Changes, BlockRules) {
  Scene s = scene(false);
  sync(set_user_role(*db, s.both, "teacher"));  // the acting admin is now the only unblocked one

  struct Case {
    std::string name;
    std::string acting, target;
    bool blocked;
    std::optional<Kind> refusal;
    std::string text;
  };
  // The last-admin row lets the teacher act, since the admin acting on their own account would
  // meet "cannot block yourself" first. Unblocking passes by both of these rules but still needs
  // an account that exists, as "unknown id" shows. Blocking the blocked admin again is allowed
  // because it takes no unblocked admin away.
  const Case cases[] = {
      {"blank id", s.acting, "   ", true, Kind::BadRequest, "missing user_id"},
      {"unknown id", s.acting, "nobody", false, Kind::NotFound, "user not found"},
      {"own account", s.acting, s.acting, true, Kind::Forbidden, "cannot block yourself"},
      {"unblocking skips every check", s.acting, s.acting, false, {}, ""},
      {"last unblocked admin", s.teacher, s.acting, true, Kind::Forbidden, "cannot block the last remaining admin"},
      {"a teacher", s.acting, " " + s.teacher, true, {}, ""},
      {"already blocked", s.acting, s.teacher, true, {}, ""},
      {"blocked admin again", s.acting, s.blocked_admin, true, {}, ""},
      {"unblock", s.acting, s.blocked_admin, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = outcome(set_blocked(state, c.acting, c.target, SetBlockedBody{c.blocked}));
    if (c.refusal) {
      ASSERT_FALSE(got.ok);
      EXPECT_EQ(got.kind, *c.refusal);
      EXPECT_EQ(got.message, c.text);
      continue;
    }
    ASSERT_TRUE(got.ok) << got.message;
    EXPECT_EQ(got.record.blocked, c.blocked);
    // Compares the stored flag as well as the returned record, so a record that was changed
    // without being saved would fail.
    EXPECT_EQ(sync(is_user_blocked(*db, got.record.user_id)), c.blocked);
  }
  // After all rows the one unblocked admin must still be unblocked, which no refused attempt may
  // have changed.
  EXPECT_FALSE(sync(is_user_blocked(*db, s.acting)));
}

// Two admins, the only unblocked ones, each take the other's admin role (or
// block the other) at the same moment: one change must lose.
TEST_P(Changes, TwoAdminsActingAtOnceNeverLeaveNoAdmin) {
  // Even rounds demote and odd rounds block, six of each. The race is repeated because a single
  // round may happen to run one change after the other.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    sync(db->with_connection([](db::Connection& conn) {
      conn.execute(db::Sql{"DELETE FROM user_roles"});
      conn.execute(db::Sql{"DELETE FROM users"});
    }));
    std::string a = add_account("a", {"admin"});
    std::string b = add_account("b", {"admin"});
    // A starting gate: each thread adds one and waits until the count is 2, so that neither change
    // is over before the other thread has started.
    std::atomic<int> ready{0};
    Outcome first, second;
    // Each thread writes an Outcome of its own and gets its ids by value, so the two share nothing
    // but the gate, the round number and the state under test.
    auto act = [&](Outcome& out, std::string acting, std::string target) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      out = round % 2 ? outcome(set_blocked(state, acting, target, SetBlockedBody{true}))
                      : outcome(set_role(state, acting, target, SetRoleBody{"teacher"}));
    };
    // std::ref is needed because std::thread copies its arguments, and the result must land in the
    // local variable. The ids are crossed, so each admin acts on the other.
    std::thread t1(act, std::ref(first), a, b);
    std::thread t2(act, std::ref(second), b, a);
    // Both threads must have ended before the outcomes are read and before the locals they refer
    // to go out of scope.
    t1.join();
    t2.join();
    // Two successes would leave no admin, and two refusals would mean that a permitted change was
    // lost; exactly one may pass.
    EXPECT_NE(first.ok, second.ok) << first.message << " / " << second.message;
    const Outcome& lost = first.ok ? second : first;
    EXPECT_EQ(lost.kind, Kind::Forbidden);
    EXPECT_THAT(lost.message, ::testing::HasSubstr("last remaining admin"));
    EXPECT_EQ(sync(db->count_active_admins()), 1);
  }
}

TEST_P(Accounts, BootstrapAdminFromTheEnvironment) {
  // Captures from level info, because the line about an unset name and the one about a created
  // admin are written at that level.
  test::LogCapture logs("info");
  const std::string target = "INFO kompasswerft::domain::users: ";
  struct Case {
    std::string name;
    std::optional<std::string> username, password;
    std::string line;  // the event written, after the time
  };
  // A blank name counts as unset and an empty password as missing. The first pair is an INFO line,
  // since running without a start-up admin is a valid choice; a name without its password is a
  // WARN.
  const Case skips[] = {
      {"unset", std::nullopt, "pw-long-enough",
       target + "BOOTSTRAP_ADMIN_USERNAME is unset \u2014 skipping bootstrap, no admin will be created"},
      {"blank", "  \t ", "pw-long-enough",
       target + "BOOTSTRAP_ADMIN_USERNAME is unset \u2014 skipping bootstrap, no admin will be created"},
      {"no password", "chefin", std::nullopt,
       "WARN kompasswerft::domain::users: BOOTSTRAP_ADMIN_USERNAME set but BOOTSTRAP_ADMIN_PASSWORD missing \u2014 "
       "skip"},
      {"empty password", "chefin", "",
       "WARN kompasswerft::domain::users: BOOTSTRAP_ADMIN_USERNAME set but BOOTSTRAP_ADMIN_PASSWORD missing \u2014 "
       "skip"},
  };
  for (const auto& c : skips) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    env.set("BOOTSTRAP_ADMIN_USERNAME", c.username);
    env.set("BOOTSTRAP_ADMIN_PASSWORD", c.password);
    // Drops the lines of the row before, so that the count of one below belongs to this start
    // alone.
    logs.clear();
    sync(bootstrap_admin(state, configured()));
    // Must stop the test on a mismatch, because the next line reads the first element.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(test::without_time(logs.lines()[0]), c.line);
    EXPECT_TRUE(sync(db->list_users()).empty());
  }

  test::EnvGuard env;
  env.set("BOOTSTRAP_ADMIN_USERNAME", "  Chefin ");
  env.set("BOOTSTRAP_ADMIN_PASSWORD", " mit Leerzeichen ");
  logs.clear();
  sync(bootstrap_admin(state, configured()));
  EXPECT_EQ(test::without_time(logs.lines().at(0)), target + "bootstrapped Admin user username=\"Chefin\"");
  // Found by the name in lower case, while the check below expects the spelling of the environment
  // without its spaces.
  auto row = sync(db->find_user_by_username("chefin"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->username, "Chefin");
  EXPECT_TRUE(sync(auth::password::verify_password(" mit Leerzeichen ", row->password_hash)));
  EXPECT_EQ(role_rows(row->user_id), std::vector<std::string>{"admin"});

  // A second start changes nothing, the new password included.
  env.set("BOOTSTRAP_ADMIN_PASSWORD", "ein anderes Passwort");
  logs.clear();
  sync(bootstrap_admin(state, configured()));
  EXPECT_EQ(test::without_time(logs.lines().at(0)),
            target + "bootstrap admin already present \u2014 BOOTSTRAP_ADMIN_PASSWORD was NOT applied to it "
                     "username=\"Chefin\"");
  // Compares the whole stored hash with the one from the first start, so overwriting it with the
  // new password would be noticed.
  EXPECT_EQ(sync(db->find_user_by_username("chefin"))->password_hash, row->password_hash);
  EXPECT_EQ(role_rows(row->user_id), std::vector<std::string>{"admin"});
}

TEST_P(Accounts, BootstrapPromotesAnExistingAccountAndKeepsTheRest) {
  // Stored as blocked and with another password than the environment will give, so that each
  // property the promotion must leave alone can be told apart.
  std::string id = add_account("lehrerin", {"teacher"}, "altes Passwort", true);
  auto before = sync(db->find_user_by_username("lehrerin"));
  test::EnvGuard env;
  env.set("BOOTSTRAP_ADMIN_USERNAME", "Lehrerin");
  env.set("BOOTSTRAP_ADMIN_PASSWORD", "neues Passwort");
  sync(bootstrap_admin(state, configured()));
  auto after = sync(db->find_user_by_username("lehrerin"));
  // The admin role is added beside teacher, whereas set_role replaces what is there. The expected
  // order is admin first, although teacher was stored earlier.
  EXPECT_EQ(role_rows(id), (std::vector<std::string>{"admin", "teacher"}));
  EXPECT_EQ(after->password_hash, before->password_hash);
  // Promotion does not lift a block, so this account becomes an admin that is still blocked.
  EXPECT_TRUE(after->blocked);
}

TEST_P(Accounts, BootstrapRefusalsStopWithTheRuleText) {
  struct Case {
    std::string username, password, text;
  };
  // Each row breaks one rule: "kurz" has 4 of the 8 characters needed, and the other name is one
  // character over the limit of 64.
  const Case cases[] = {
      {"chefin", "kurz", "password must be at least 8 characters"},
      {repeat("x", 65), "lang genug", "username must be 1\u201364 characters"},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set("BOOTSTRAP_ADMIN_USERNAME", c.username);
    env.set("BOOTSTRAP_ADMIN_PASSWORD", c.password);
    try {
      sync(bootstrap_admin(state, configured()));
      // Reached only when nothing was thrown; without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << "no refusal for " << c.username;
    } catch (const UserAdminError& e) {
      EXPECT_EQ(e.message(), c.text);
    }
  }
  // An over-long name that exists already is only promoted.
  add_account(repeat("x", 65), {"teacher"});
  test::EnvGuard env;
  env.set("BOOTSTRAP_ADMIN_USERNAME", repeat("x", 65));
  env.set("BOOTSTRAP_ADMIN_PASSWORD", "lang genug");
  // The same name and a valid password that were just open to refusal as a new account: the length
  // rule applies to creation, not to an account that is already stored.
  EXPECT_NO_THROW(sync(bootstrap_admin(state, configured())));
}

// A TEST_P suite runs only once it is instantiated, so each of the two fixtures needs a line of
// its own.
KW_BOTH_BACKENDS(Accounts);
KW_BOTH_BACKENDS(Changes);

// The text of the wrapped error becomes the message unchanged, and its causes stay in a separate
// list instead of being joined to it.
TEST(UserAdminErrors, CarryTheWrappedErrorsTextAndCauses) {
  auto wrapped = UserAdminError::db(db::DbError::sql("disk I/O error", {}, {"short write"}));
  EXPECT_EQ(wrapped.message(), "disk I/O error");
  EXPECT_EQ(wrapped.causes(), std::vector<std::string>{"short write"});
  EXPECT_EQ(UserAdminError::conflict("username already taken").debug_string(),
            "Conflict(\"username already taken\")");
}

TEST(LoggedNames, AreCutAfterSixtyFourCharacters) {
  struct Case {
    std::string name, logged;
  };
  const Case cases[] = {
      {"kim", "kim"},
      {repeat("a", 64), repeat("a", 64)},
      {repeat("a", 65), repeat("a", 64) + "\u2026"},
      {repeat("\u00e4", 70), repeat("\u00e4", 64) + "\u2026"},
      {repeat("b", 1 << 20), repeat("b", 64) + "\u2026"},
      {"\xff\xfe", "\xff\xfe"},
  };
  // A failure prints the length of the name instead of the name, since one of them is 1048576
  // bytes long.
  for (const auto& c : cases) EXPECT_EQ(loggable_name(c.name), c.logged) << c.name.size();
}

}  // namespace
}  // namespace kw::test::domain_users
