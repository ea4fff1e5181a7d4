// Staff account queries, on both backends.
#include "support/scratch_db.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

class DbAccounts : public StoreTest {
 protected:
  void add(const char* id, const char* name, const char* at = "2024-01-01T00:00:00Z") {
    sync(create_staff_user(*db, id, name, "$argon2id$v=19$hash", at));
  }
  void grant(const char* id, const char* role) { sync(db->assign_user_role_by_slug(id, role)); }
};
KW_BOTH_BACKENDS(DbAccounts);

TEST_P(DbAccounts, LookupByNameFoldsCaseAsTheUniqueIndexDoes) {
  add("u-alice", "Alice");
  add("u-umlaut", "\u00c4rger");
  add("u-two", "Bob Smith");
  struct Case {
    std::string_view lookup;
    const char* found_sqlite;  // user id, or nullptr
    const char* found_postgres;
  };
  const Case cases[] = {
      {"Alice", "u-alice", "u-alice"},
      {"alice", "u-alice", "u-alice"},
      {"  ALICE\t\n", "u-alice", "u-alice"},
      {"\u00e4rger", nullptr, "u-umlaut"},  // NOCASE folds ASCII only; LOWER follows the locale
      {"\u00c4RGER", "u-umlaut", "u-umlaut"},
      {"Bob  Smith", nullptr, nullptr},  // inner white space takes part
      {"bob smith", "u-two", "u-two"},
      {"Alic", nullptr, nullptr},
      // A NUL names nobody; PostgreSQL refused the statement (a 500 at sign-in).
      {std::string_view("Alice\0", 6), nullptr, nullptr},
      {std::string_view("Al\0ice", 6), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookup);
    auto row = sync(db->find_user_by_username(std::string(c.lookup)));
    const char* want = is_sqlite() ? c.found_sqlite : c.found_postgres;
    ASSERT_EQ(row.has_value(), want != nullptr);
    EXPECT_EQ(sync(db->username_exists(std::string(c.lookup))), want != nullptr);
    if (!row) continue;
    EXPECT_EQ(row->user_id, want);
  }
  auto alice = sync(db->find_user_by_username("ALICE"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->username, "Alice") << "the name comes back as stored";
  EXPECT_EQ(alice->password_hash, "$argon2id$v=19$hash");
  EXPECT_FALSE(alice->blocked);

  auto h = closed();
  for (const char* blank : {"", "   ", "\u3000"}) {
    EXPECT_EQ(sync(h->find_user_by_username(blank)), std::nullopt);
    EXPECT_FALSE(sync(h->username_exists(blank)));
  }
}

TEST_P(DbAccounts, CreationTrimsAndRefusesMissingFieldsAndTakenNames) {
  sync(create_staff_user(*db, "  u-1 ", "  Carla  ", "hash", "2024-01-01T00:00:00Z"));
  auto users = sync(db->list_users());
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].user_id, "u-1");
  EXPECT_EQ(users[0].username, "Carla");

  struct Case {
    const char* id;
    const char* name;
    const char* hash;
  };
  const Case missing[] = {{"u-2", "dora", ""}, {" ", "dora", "hash"}, {"u-2", "\t", "hash"}, {"", "", ""}};
  auto h = closed();
  for (const auto& c : missing) {
    DbError e = KW_EXPECT_DB_ERROR(sync(create_staff_user(*h, c.id, c.name, c.hash, "t")), DbError::Kind::Message);
    EXPECT_EQ(e.message(), "missing user fields");
    EXPECT_EQ(e.debug(), "Message(\"missing user fields\")");
  }

  for (const char* taken : {"carla", "CARLA", " Carla"}) {
    DbError e = KW_EXPECT_DB_ERROR(sync(create_staff_user(*db, "u-3", taken, "hash", "t")), DbError::Kind::Sql);
    EXPECT_TRUE(e.is_unique_violation()) << e.message();
  }
  EXPECT_EQ(sync(db->list_users()).size(), 1u);
}

TEST_P(DbAccounts, ListShowsTheEffectiveRoleNewestLoginFirst) {
  EXPECT_TRUE(sync(db->list_users()).empty());
  add("u-none", "none", "2024-01-01T00:00:00Z");
  add("u-teach", "teach", "2024-01-03T00:00:00Z");
  grant("u-teach", "student");
  grant("u-teach", "teacher");
  add("u-admin", "admin", "2024-01-02T00:00:00Z");
  grant("u-admin", "teacher");
  grant("u-admin", "admin");
  add("u-stud", "stud", "2024-01-02T00:00:00Z");
  grant("u-stud", "student");

  auto users = sync(db->list_users());
  ASSERT_EQ(users.size(), 4u);
  struct Want {
    const char* id;
    const char* role;
  };
  const Want order[] = {{"u-teach", "teacher"}, {"u-admin", "admin"}, {"u-stud", "student"}, {"u-none", "student"}};
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(users[i].user_id, order[i].id) << i;
    EXPECT_EQ(users[i].role, order[i].role) << users[i].user_id;
    EXPECT_EQ(users[i].created_at, users[i].last_login_at) << "a new account lists as if it logged in";
  }

  sync(db->touch_user_login("  u-none ", "2024-02-01T00:00:00Z"));
  users = sync(db->list_users());
  EXPECT_EQ(users[0].user_id, "u-none");
  EXPECT_EQ(users[0].last_login_at, "2024-02-01T00:00:00Z");
  EXPECT_EQ(users[0].created_at, "2024-01-01T00:00:00Z");

  sync(db->touch_user_login("u-nobody", "2024-03-01T00:00:00Z"));  // no such account: no error
  sync(closed()->touch_user_login("  ", "2024-03-01T00:00:00Z"));  // blank: no statement
  EXPECT_EQ(sync(db->list_users())[0].last_login_at, "2024-02-01T00:00:00Z");
}

TEST_P(DbAccounts, AnyNonZeroBlockedValueReadsAsBlockedOnSqlite) {
  add("u-1", "eve");
  if (is_sqlite()) {
    execute(*db, Sql{"UPDATE users SET blocked = 2"});
  } else {
    execute(*db, Sql{"UPDATE users SET blocked = TRUE"});
  }
  EXPECT_TRUE(sync(db->find_user_by_username("eve"))->blocked);
  EXPECT_TRUE(sync(db->list_users())[0].blocked);
  EXPECT_TRUE(sync(is_user_blocked(*db, "u-1")));
}

}  // namespace
}  // namespace kw::test
