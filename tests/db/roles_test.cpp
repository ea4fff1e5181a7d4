// Role and blocking queries, on both backends.
#include "support/scratch_db.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

// Fixture for roles and blocking. Tests change roles through the store and check them in two ways:
// roles_of reads the stored rows themselves, while resolve_role_slug gives the one role that
// counts.
class DbRoles : public StoreTest {
 protected:
  // The user name is derived from the id, "u-1" giving "name-u-1", so that several accounts in one
  // test do not collide on the unique user name.
  void add(const char* id) {
    sync(create_staff_user(*db, id, std::string("name-") + id, "hash", "2024-01-01T00:00:00Z"));
  }
  // Sorted by slug, so expected lists are written alphabetically, whatever the order in which the
  // roles were assigned. A user without roles gives an empty list.
  std::vector<std::string> roles_of(const char* id) {
    Result r = query(*db,
                     Sql{"SELECT r.slug FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                         "WHERE ur.user_id = ?1 ORDER BY r.slug",
                         "SELECT r.slug FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                         "WHERE ur.user_id = $1 ORDER BY r.slug"},
                     {text(id)});
    return texts(r);
  }
};
KW_BOTH_BACKENDS(DbRoles);

using Slugs = std::vector<std::string>;

TEST_P(DbRoles, TheStrongestHeldRoleIsTheEffectiveOne) {
  struct Case {
    const char* id;
    Slugs held;
    const char* effective;
  };
  // The first two cases hold the same three roles in different orders, so the order of assignment
  // must not matter. Nor does the id decide: teacher has the highest id, 3, yet admin with 2 wins.
  // Without a role the answer is "student".
  const Case cases[] = {
      {"u-all", {"teacher", "student", "admin"}, "admin"},
      {"u-all2", {"admin", "teacher", "student"}, "admin"},
      {"u-teacher", {"teacher"}, "teacher"},
      {"u-student", {"student"}, "student"},
      {"u-none", {}, "student"},
  };
  for (const auto& c : cases) {
    add(c.id);
    for (const auto& s : c.held) sync(db->assign_user_role_by_slug(c.id, s));
    EXPECT_EQ(sync(db->resolve_role_slug(c.id)), c.effective) << c.id;
    EXPECT_EQ(sync(db->resolve_role_slug(std::string(" ") + c.id + "\n")), c.effective) << "trimmed id";
  }
  EXPECT_EQ(sync(db->resolve_role_slug("u-unknown")), "student");
  // The blank id is asked of closed() instead of db, so the default has to come without a query.
  EXPECT_EQ(sync(closed()->resolve_role_slug("  ")), "student");
}

TEST_P(DbRoles, SetRoleReplacesEveryRoleInOneTransaction) {
  add("u-1");
  sync(db->assign_user_role_by_slug("u-1", "admin"));
  sync(db->assign_user_role_by_slug("u-1", "student"));
  sync(set_user_role(*db, "u-1", " teacher "));
  EXPECT_EQ(roles_of("u-1"), Slugs{"teacher"});

  // The slug matches no role, so the old roles are deleted and nothing is inserted. That differs
  // from the blank slug further down, which stops before the delete.
  sync(set_user_role(*db, "u-1", "janitor"));  // no such role: none left, no error
  EXPECT_EQ(roles_of("u-1"), Slugs{});
  EXPECT_EQ(sync(db->resolve_role_slug("u-1")), "student");

  // Gives the user a role again, so that the two calls with a blank argument have something they
  // could wrongly remove.
  sync(set_user_role(*db, "u-1", "admin"));
  sync(set_user_role(*db, " ", "teacher"));
  sync(set_user_role(*db, "u-1", "  "));  // a blank role changes nothing
  EXPECT_EQ(roles_of("u-1"), Slugs{"admin"});
}

TEST_P(DbRoles, AFailedInsertLeavesTheOldRolesWhole) {
  add("u-1");
  sync(db->assign_user_role_by_slug("u-1", "admin"));
  sync(db->assign_user_role_by_slug("u-1", "student"));
  // A trigger refuses the teacher role, so the insert after the delete fails.
  script(*db, Sql{"CREATE TRIGGER refuse_teacher BEFORE INSERT ON user_roles WHEN NEW.role_id = 3 "
                  "BEGIN SELECT RAISE(ABORT, 'teacher refused'); END",
                  "CREATE FUNCTION refuse_teacher() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "IF NEW.role_id = 3 THEN RAISE EXCEPTION 'teacher refused'; END IF; RETURN NEW; END $$; "
                  "CREATE TRIGGER refuse_teacher BEFORE INSERT ON user_roles "
                  "FOR EACH ROW EXECUTE FUNCTION refuse_teacher()"});
  DbError e = KW_EXPECT_DB_ERROR(sync(set_user_role(*db, "u-1", "teacher")), DbError::Kind::Sql);
  // Makes sure that the failure came from the trigger and not from some other SQL error, which
  // would prove nothing about the rollback.
  EXPECT_NE(e.message().find("teacher refused"), std::string::npos) << e.message();
  EXPECT_EQ(roles_of("u-1"), (Slugs{"admin", "student"}));
  // The connection went back clean: the next change on the pool works.
  sync(set_user_role(*db, "u-1", "student"));
  EXPECT_EQ(roles_of("u-1"), Slugs{"student"});
}

TEST_P(DbRoles, AssignKeepsOtherRolesAndIgnoresRepeats) {
  add("u-1");
  sync(db->assign_user_role_by_slug("u-1", "teacher"));
  sync(db->assign_user_role_by_slug("u-1", "admin"));
  // After trimming, this is the pair u-1 and admin that is already stored. The primary key on user
  // and role would refuse a second row, so the repeat has to be ignored. An unknown slug such as
  // "janitor" adds nothing either.
  sync(db->assign_user_role_by_slug(" u-1 ", " admin "));
  sync(db->assign_user_role_by_slug("u-1", "janitor"));
  EXPECT_EQ(roles_of("u-1"), (Slugs{"admin", "teacher"}));
  // With a blank id or slug the call must return quietly before it needs a connection.
  auto h = closed();
  sync(h->assign_user_role_by_slug("", "admin"));
  sync(h->assign_user_role_by_slug("u-1", ""));
}

// The result of set_user_blocked says whether the account was found, not whether the flag changed.
// Blocking twice gives true both times, while an unknown or blank id gives false. Reading the flag
// of an unknown id gives false as well, so that answer alone does not prove an account exists.
TEST_P(DbRoles, BlockingReportsWhetherTheAccountExists) {
  add("u-1");
  EXPECT_FALSE(sync(is_user_blocked(*db, "u-1")));
  EXPECT_TRUE(sync(set_user_blocked(*db, " u-1 ", true)));
  EXPECT_TRUE(sync(set_user_blocked(*db, "u-1", true))) << "an unchanged row still counts";
  EXPECT_TRUE(sync(is_user_blocked(*db, "  u-1\t")));
  EXPECT_TRUE(sync(set_user_blocked(*db, "u-1", false)));
  EXPECT_FALSE(sync(is_user_blocked(*db, "u-1")));
  EXPECT_FALSE(sync(set_user_blocked(*db, "u-nobody", true)));
  EXPECT_FALSE(sync(is_user_blocked(*db, "u-nobody")));
  EXPECT_FALSE(sync(set_user_blocked(*db, "  ", true)));
  EXPECT_FALSE(sync(is_user_blocked(*db, "")));

  sync(set_user_blocked(*db, "u-1", true));
  // Reads the column itself, because its type differs: an integer in SQLite, a real boolean in
  // PostgreSQL.
  Result stored = query(*db, Sql{"SELECT blocked FROM users"});
  if (is_sqlite()) {
    EXPECT_EQ(stored.row(0).int64(0), 1) << "SQLite keeps the flag as the integer 1";
  } else {
    EXPECT_TRUE(stored.row(0).boolean(0));
  }
}

// The guards' one statement answers what the two reads answer apart.
TEST_P(DbRoles, TheStandingIsTheBlockedFlagAndTheEffectiveRoleInOneRead) {
  // With account false no user is created, though roles may still be assigned, because user_roles
  // has no foreign key to users.
  struct Case {
    const char* id;
    bool account;
    Slugs held;
    bool blocked;
    const char* role;
  };
  const Case cases[] = {
      {"s-admin", true, {"teacher", "admin"}, false, "admin"},
      {"s-teacher", true, {"teacher"}, false, "teacher"},
      {"s-blocked", true, {"admin"}, true, "admin"},
      {"s-none", true, {}, false, "student"},
      {"s-blocked-none", true, {}, true, "student"},
      {"s-gone", false, {"admin"}, false, "admin"},  // a role row without an account
      {"s-unknown", false, {}, false, "student"},
  };
  for (const auto& c : cases) {
    if (c.account) add(c.id);
    for (const auto& s : c.held) sync(db->assign_user_role_by_slug(c.id, s));
    if (c.blocked) sync(set_user_blocked(*db, c.id, true));
    // Each id is asked plainly and with blanks around it. The results are compared with the case
    // and with the two separate reads, so the single statement cannot drift away from them.
    for (std::string id : {std::string(c.id), std::string(" ") + c.id + "\t"}) {
      StaffStanding got = sync(db->staff_standing(id));
      EXPECT_EQ(got.blocked, c.blocked) << id;
      EXPECT_EQ(got.role, c.role) << id;
      EXPECT_EQ(got.blocked, sync(is_user_blocked(*db, id))) << id;
      EXPECT_EQ(got.role, sync(db->resolve_role_slug(id))) << id;
    }
  }
  StaffStanding none = sync(closed()->staff_standing("  "));
  EXPECT_FALSE(none.blocked);
  EXPECT_EQ(none.role, "student");
}

TEST_P(DbRoles, ActiveAdminsAreUnblockedExistingAdminAccounts) {
  EXPECT_EQ(sync(db->count_active_admins()), 0);
  for (const char* id : {"a-1", "a-2", "a-blocked"}) {
    add(id);
    sync(db->assign_user_role_by_slug(id, "admin"));
  }
  // A second role for a-1 must not make the account count twice.
  sync(db->assign_user_role_by_slug("a-1", "teacher"));
  sync(set_user_blocked(*db, "a-blocked", true));
  sync(db->assign_user_role_by_slug("a-deleted", "admin"));  // a role row without an account
  // Four users hold the admin role here: a-1, a-2, a-blocked and a-deleted. One is blocked and one
  // has no account, which leaves 2.
  EXPECT_EQ(sync(db->count_active_admins()), 2);
  sync(set_user_blocked(*db, "a-1", true));
  sync(set_user_blocked(*db, "a-2", true));
  EXPECT_EQ(sync(db->count_active_admins()), 0);
}

}  // namespace
}  // namespace kw::test
