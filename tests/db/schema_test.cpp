// The schema after all migrations, in both dialects, against the expected one.
#include <algorithm>
#include <map>
#include <set>

#include "support/scratch_db.hpp"

namespace kw::db::test {
namespace {

// One expected column with its form in both dialects. The entries for a table must stand in the
// table's own column order, because they are compared with the catalog by position.
struct Column {
  const char* table;
  const char* name;
  const char* sqlite_type;
  const char* pg_type;
  // One value for both backends. SQLite does not report NOT NULL for a column just because it is
  // in the primary key, so key columns marked true here have to be declared NOT NULL there as
  // well.
  bool not_null;
  // The default as the catalog prints it, an SQL expression and not a value: the text noop appears
  // as 'noop' with its quotes in SQLite and as 'noop'::text in PostgreSQL. An empty text as
  // default is "''", which is different from nullptr.
  const char* sqlite_default;  // nullptr: none
  const char* pg_default;
};

// Columns in table order.
const Column kColumns[] = {
    {"ai_settings", "id", "INTEGER", "integer", true, nullptr, nullptr},
    {"ai_settings", "enabled", "INTEGER", "boolean", true, "0", "false"},
    {"ai_settings", "provider", "TEXT", "text", true, "'noop'", "'noop'::text"},
    {"ai_settings", "base_url", "TEXT", "text", true, "''", "''::text"},
    {"ai_settings", "model", "TEXT", "text", true, "''", "''::text"},
    {"ai_settings", "api_key", "TEXT", "text", true, "''", "''::text"},
    {"ai_settings", "system_prompt", "TEXT", "text", true, "''", "''::text"},
    {"ai_settings", "updated_at", "TEXT", "text", true, nullptr, nullptr},

    {"assessment_questionnaire", "id", "INTEGER", "integer", true, nullptr, nullptr},
    {"assessment_questionnaire", "version", "TEXT", "text", true, nullptr, nullptr},
    {"assessment_questionnaire", "title", "TEXT", "text", true, nullptr, nullptr},
    {"assessment_questionnaire", "description", "TEXT", "text", true, "''", "''::text"},
    {"assessment_questionnaire", "scale", "TEXT", "jsonb", true, nullptr, nullptr},
    {"assessment_questionnaire", "items", "TEXT", "jsonb", true, nullptr, nullptr},
    {"assessment_questionnaire", "updated_at", "TEXT", "text", true, nullptr, nullptr},

    {"career_worlds", "slug", "TEXT", "text", true, nullptr, nullptr},
    {"career_worlds", "version", "TEXT", "text", true, nullptr, nullptr},
    {"career_worlds", "content_hash", "TEXT", "text", true, nullptr, nullptr},
    {"career_worlds", "file_path", "TEXT", "text", true, nullptr, nullptr},
    {"career_worlds", "uploaded_at", "TEXT", "timestamp with time zone", true, nullptr, "now()"},

    {"groups", "id", "TEXT", "text", true, nullptr, nullptr},
    {"groups", "name", "TEXT", "text", true, nullptr, nullptr},
    {"groups", "created_by", "TEXT", "text", true, nullptr, nullptr},
    {"groups", "created_at", "TEXT", "text", true, nullptr, nullptr},

    {"halls", "slug", "TEXT", "text", true, nullptr, nullptr},
    {"halls", "title", "TEXT", "text", true, nullptr, nullptr},
    {"halls", "floor", "INTEGER", "integer", true, "0", "0"},
    {"halls", "max_booths", "INTEGER", "integer", true, "50", "50"},
    {"halls", "description", "TEXT", "text", true, "''", "''::text"},

    {"invite_codes", "code", "TEXT", "text", true, nullptr, nullptr},
    {"invite_codes", "group_id", "TEXT", "text", true, nullptr, nullptr},
    {"invite_codes", "created_by", "TEXT", "text", true, nullptr, nullptr},
    {"invite_codes", "created_at", "TEXT", "text", true, nullptr, nullptr},
    {"invite_codes", "expires_at", "TEXT", "text", false, nullptr, nullptr},
    {"invite_codes", "max_uses", "INTEGER", "integer", false, nullptr, nullptr},
    {"invite_codes", "use_count", "INTEGER", "integer", true, "0", "0"},
    {"invite_codes", "revoked", "INTEGER", "boolean", true, "0", "false"},
    {"invite_codes", "kind", "TEXT", "text", true, "'shared'", "'shared'::text"},
    {"invite_codes", "label", "TEXT", "text", true, "''", "''::text"},
    {"invite_codes", "bound_nickname", "TEXT", "text", true, "''", "''::text"},
    {"invite_codes", "bound_avatar_id", "TEXT", "text", true, "''", "''::text"},
    {"invite_codes", "active_token", "TEXT", "text", true, "''", "''::text"},

    {"professions", "slug", "TEXT", "text", true, nullptr, nullptr},
    {"professions", "title", "TEXT", "text", true, nullptr, nullptr},
    {"professions", "description", "TEXT", "text", true, nullptr, nullptr},
    {"professions", "stats", "TEXT", "jsonb", true, nullptr, nullptr},
    {"professions", "reward", "TEXT", "jsonb", false, nullptr, nullptr},
    {"professions", "career_world_scene_slug", "TEXT", "text", false, nullptr, nullptr},
    {"professions", "booth_x", "REAL", "double precision", false, nullptr, nullptr},
    {"professions", "booth_y", "REAL", "double precision", false, nullptr, nullptr},
    {"professions", "booth_z", "REAL", "double precision", false, nullptr, nullptr},
    {"professions", "booth_rot_y", "REAL", "double precision", false, nullptr, nullptr},
    {"professions", "booth_avatar_id", "TEXT", "text", false, nullptr, nullptr},
    {"professions", "logo_content_hash", "TEXT", "text", false, nullptr, nullptr},
    {"professions", "logo_content_type", "TEXT", "text", false, nullptr, nullptr},
    {"professions", "logo_file_path", "TEXT", "text", false, nullptr, nullptr},
    {"professions", "ad_content_hash", "TEXT", "text", false, nullptr, nullptr},
    {"professions", "ad_content_type", "TEXT", "text", false, nullptr, nullptr},
    {"professions", "ad_file_path", "TEXT", "text", false, nullptr, nullptr},
    {"professions", "dialog", "TEXT", "jsonb", false, nullptr, nullptr},
    {"professions", "riasec", "TEXT", "jsonb", false, nullptr, nullptr},
    {"professions", "hall_slug", "TEXT", "text", false, nullptr, nullptr},
    {"professions", "career_world_task", "TEXT", "jsonb", false, nullptr, nullptr},

    {"roles", "id", "INTEGER", "smallint", true, nullptr, nullptr},
    {"roles", "slug", "TEXT", "text", true, nullptr, nullptr},
    {"roles", "name", "TEXT", "text", true, nullptr, nullptr},

    {"schema_migrations", "version", "BIGINT", "bigint", true, nullptr, nullptr},
    {"schema_migrations", "description", "TEXT", "text", true, nullptr, nullptr},
    {"schema_migrations", "installed_on", "TIMESTAMP", "timestamp with time zone", true, "CURRENT_TIMESTAMP",
     "now()"},
    {"schema_migrations", "success", "BOOLEAN", "boolean", true, nullptr, nullptr},
    {"schema_migrations", "checksum", "BLOB", "bytea", true, nullptr, nullptr},
    {"schema_migrations", "execution_time", "BIGINT", "bigint", true, nullptr, nullptr},

    {"user_roles", "user_id", "TEXT", "text", true, nullptr, nullptr},
    {"user_roles", "role_id", "INTEGER", "smallint", true, nullptr, nullptr},

    {"users", "user_id", "TEXT", "text", true, nullptr, nullptr},
    {"users", "username", "TEXT", "text", true, "''", "''::text"},
    {"users", "blocked", "INTEGER", "boolean", true, "0", "false"},
    {"users", "created_at", "TEXT", "text", true, nullptr, nullptr},
    {"users", "last_login_at", "TEXT", "text", true, nullptr, nullptr},
    {"users", "password_hash", "TEXT", "text", true, "''", "''::text"},
};

// Keys, in PostgreSQL's wording; the same keys are read from SQLite.
const char* const kKeys[] = {
    "ai_settings: PRIMARY KEY (id)",
    "assessment_questionnaire: PRIMARY KEY (id)",
    "career_worlds: PRIMARY KEY (slug)",
    "groups: FOREIGN KEY (created_by) REFERENCES users(user_id)",
    "groups: PRIMARY KEY (id)",
    "halls: PRIMARY KEY (slug)",
    "invite_codes: FOREIGN KEY (created_by) REFERENCES users(user_id)",
    "invite_codes: FOREIGN KEY (group_id) REFERENCES groups(id)",
    "invite_codes: PRIMARY KEY (code)",
    "professions: FOREIGN KEY (career_world_scene_slug) REFERENCES career_worlds(slug)",
    "professions: FOREIGN KEY (hall_slug) REFERENCES halls(slug)",
    "professions: PRIMARY KEY (slug)",
    "roles: PRIMARY KEY (id)",
    "roles: UNIQUE (slug)",
    "schema_migrations: PRIMARY KEY (version)",
    "user_roles: FOREIGN KEY (role_id) REFERENCES roles(id)",
    "user_roles: PRIMARY KEY (user_id, role_id)",
    "users: PRIMARY KEY (user_id)",
};

// One index made by CREATE INDEX. Indexes that belong to a primary key or a UNIQUE constraint are
// not listed here; they are covered by kKeys.
struct Index {
  const char* name;
  const char* sqlite;    // as stored, white space collapsed
  const char* postgres;  // as PostgreSQL describes it, schema name removed
};

// Sorted by name, as the catalog query returns them, since the two are compared by position. The
// dialects reach the same rule in different ways: user names are unique without regard to case
// through NOCASE in SQLite and through lower(username) in PostgreSQL, and "not revoked" is 0 in
// one and false in the other.
const Index kIndexes[] = {
    {"halls_floor_idx", "CREATE INDEX halls_floor_idx ON halls (floor)",
     "CREATE INDEX halls_floor_idx ON halls USING btree (floor)"},
    {"idx_groups_created_by", "CREATE INDEX idx_groups_created_by ON groups (created_by)",
     "CREATE INDEX idx_groups_created_by ON groups USING btree (created_by)"},
    {"idx_invite_codes_group", "CREATE INDEX idx_invite_codes_group ON invite_codes (group_id)",
     "CREATE INDEX idx_invite_codes_group ON invite_codes USING btree (group_id)"},
    {"idx_invite_codes_one_shared_per_group",
     "CREATE UNIQUE INDEX idx_invite_codes_one_shared_per_group ON invite_codes (group_id) "
     "WHERE kind = 'shared' AND revoked = 0",
     "CREATE UNIQUE INDEX idx_invite_codes_one_shared_per_group ON invite_codes USING btree (group_id) "
     "WHERE ((kind = 'shared'::text) AND (revoked = false))"},
    {"idx_users_username_ci", "CREATE UNIQUE INDEX idx_users_username_ci ON users (username COLLATE NOCASE)",
     "CREATE UNIQUE INDEX idx_users_username_ci ON users USING btree (lower(username))"},
};

// Turns each run of white space into one blank and drops it at both ends, so that line breaks and
// indentation in a migration do not matter. "CREATE INDEX\n  i " becomes "CREATE INDEX i".
std::string collapse_blanks(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    // The blank is written only once another character follows. That is why a run at the end
    // leaves nothing, and the test for an empty result does the same for the start.
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Starts again from the beginning after each removal, so it also catches a match that an earlier
// removal has just put together. The text to remove must not be empty: an empty one is found at
// position 0 forever and the loop would not end.
std::string remove_all(std::string s, const std::string& what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
  return s;
}

// Joins with a comma and a blank, the way PostgreSQL prints the columns of a key: user_id and
// role_id give "user_id, role_id". An empty list gives an empty text.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Reads the structure back from each database's own catalog and brings it into a common form, so
// that one set of expected keys serves both. Tables and keys have helpers here; columns and
// indexes are queried in the tests that check them.
class DbSchema : public StoreTest {
 protected:
  // Names that start with sqlite_ are SQLite's internal tables and are left out. In PostgreSQL the
  // current schema limits the search, which keeps the system tables out. Both queries sort by
  // name, as the comparison with a sorted set needs.
  std::vector<std::string> tables() {
    Result r = query(*db, Sql{"SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY name",
                              "SELECT table_name::text FROM information_schema.tables "
                              "WHERE table_schema = current_schema() ORDER BY table_name"});
    return texts(r);
  }

  // Puts SQLite's keys into the words that pg_get_constraintdef uses, for example "user_roles:
  // PRIMARY KEY (user_id, role_id)". The lines come grouped by kind and are sorted later by
  // keys().
  std::vector<std::string> keys_sqlite(const std::string& table) {
    std::vector<std::string> out;
    // pk is 0 for a column outside the primary key, otherwise its position in the key counted from
    // 1. Ordering by it gives the order within the key, which can differ from the order of the
    // columns in the table.
    Result cols = query(*db, Sql{"SELECT name, pk FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk"},
                        {text(table)});
    std::vector<std::string> pk;
    for (std::size_t i = 0; i < cols.size(); ++i) pk.push_back(cols.row(i).text(0));
    if (!pk.empty()) out.push_back(table + ": PRIMARY KEY (" + join(pk) + ")");
    Result fks = query(*db, Sql{"SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?1)"},
                       {text(table)});
    for (std::size_t i = 0; i < fks.size(); ++i) {
      Row f = fks.row(i);
      out.push_back(table + ": FOREIGN KEY (" + f.text(0) + ") REFERENCES " + f.text(1) + "(" + f.text(2) + ")");
    }
    // Origin 'u' marks an index that SQLite made for a UNIQUE constraint. Those made by CREATE
    // INDEX have 'c' and those for a primary key 'pk', so neither is reported twice. As with
    // foreign keys, a constraint gives one line per column.
    Result uniques = query(*db,
                           Sql{"SELECT ii.name FROM pragma_index_list(?1) il, pragma_index_info(il.name) ii "
                               "WHERE il.origin = 'u'"},
                           {text(table)});
    for (std::size_t i = 0; i < uniques.size(); ++i) out.push_back(table + ": UNIQUE (" + uniques.row(i).text(0) + ")");
    return out;
  }

  std::vector<std::string> keys() {
    std::vector<std::string> out;
    if (is_sqlite()) {
      for (const auto& t : tables())
        for (auto& k : keys_sqlite(t)) out.push_back(std::move(k));
    } else {
      // The types p, f and u are primary, foreign and unique keys. CHECK constraints are left out
      // because keys_sqlite does not report them, and the two lists could not match otherwise.
      Result r = query(*db, Sql{"SELECT conrelid::regclass::text, pg_get_constraintdef(oid) FROM pg_constraint "
                                "WHERE connamespace = current_schema()::regnamespace AND contype IN ('p', 'f', 'u')"});
      for (std::size_t i = 0; i < r.size(); ++i) out.push_back(r.row(i).text(0) + ": " + r.row(i).text(1));
    }
    // Sorting here rather than in SQL gives plain byte order on both backends, whatever collation
    // the database uses. kKeys has to be written in that order: within a table FOREIGN comes
    // before PRIMARY, and PRIMARY before UNIQUE.
    std::sort(out.begin(), out.end());
    return out;
  }
};
KW_BOTH_BACKENDS(DbSchema);

TEST_P(DbSchema, TablesColumnsTypesAndDefaultsAreTheExpectedOnes) {
  // The set removes the repeated table names and sorts them, which is the order in which tables()
  // returns its own. A table missing on either side makes the comparison fail.
  std::set<std::string> expected_tables;
  for (const auto& c : kColumns) expected_tables.insert(c.table);
  EXPECT_EQ(tables(), std::vector<std::string>(expected_tables.begin(), expected_tables.end()));

  for (const auto& table : expected_tables) {
    SCOPED_TRACE(table);
    // Both queries give name, type, NOT NULL and default in the same four positions, so the loop
    // below needs no branch to read them. The comparisons with 0 and 'NO' turn each catalog's own
    // notation into a boolean.
    Result r = query(*db,
                     Sql{"SELECT name, type, \"notnull\" <> 0, dflt_value FROM pragma_table_info(?1) ORDER BY cid",
                         "SELECT column_name::text, data_type::text, is_nullable::text = 'NO', column_default::text "
                         "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1 "
                         "ORDER BY ordinal_position"},
                     {text(table)});
    std::vector<const Column*> expected;
    // c.table is a char pointer, but comparing it with a std::string compares the text and not the
    // address. The table order in kColumns is kept.
    for (const auto& c : kColumns)
      if (c.table == table) expected.push_back(&c);
    // A column too many or too few ends the test here, before expected[i] could run past its end.
    ASSERT_EQ(r.size(), expected.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      const Column& c = *expected[i];
      Row row = r.row(i);
      SCOPED_TRACE(c.name);
      EXPECT_EQ(row.text(0), c.name);
      EXPECT_EQ(row.text(1), is_sqlite() ? c.sqlite_type : c.pg_type);
      EXPECT_EQ(row.boolean(2), c.not_null);
      const char* def = is_sqlite() ? c.sqlite_default : c.pg_default;
      // No default and an empty text as default are different results: the first is NULL in the
      // catalog, the second the text ''. The null pointer is therefore turned into an absent value
      // before comparing.
      EXPECT_EQ(row.opt_text(3), def ? std::optional<std::string>(def) : std::nullopt);
    }
  }
}

TEST_P(DbSchema, KeysAndIndexesAreTheExpectedOnes) {
  EXPECT_EQ(keys(), std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));

  // The indexes that stand behind keys are filtered out in two ways. SQLite stores no SQL text for
  // those it makes itself, while PostgreSQL gives them the name of their constraint. The
  // PostgreSQL query also returns the schema name, which is needed below to clean the definition.
  Result r = query(*db,
                   Sql{"SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name",
                       "SELECT indexname::text, indexdef, current_schema()::text FROM pg_indexes "
                       "WHERE schemaname = current_schema() AND indexname NOT IN "
                       "(SELECT conname FROM pg_constraint WHERE connamespace = current_schema()::regnamespace) "
                       "ORDER BY indexname"});
  // The loop uses the same i for the rows and for kIndexes, so the counts have to agree first.
  ASSERT_EQ(r.size(), std::size(kIndexes));
  for (std::size_t i = 0; i < r.size(); ++i) {
    Row row = r.row(i);
    SCOPED_TRACE(kIndexes[i].name);
    EXPECT_EQ(row.text(0), kIndexes[i].name);
    if (is_sqlite()) {
      EXPECT_EQ(collapse_blanks(row.text(1)), kIndexes[i].sqlite);
    } else {
      // PostgreSQL writes the table with its schema, which depends on where the test runs. With a
      // schema named s, "ON s.halls USING btree" becomes "ON halls USING btree".
      EXPECT_EQ(remove_all(row.text(1), row.text(2) + "."), kIndexes[i].postgres);
    }
  }
}

// Checks rules that the catalog comparisons do not show: the contents of the roles table, the
// limits to a single row, and what happens when a statement breaks a key.
TEST_P(DbSchema, FixedRowsAndConstraintsHold) {
  Result roles = query(*db, Sql{"SELECT id, slug, name FROM roles ORDER BY id"});
  ASSERT_EQ(roles.size(), 3u);
  // In order of id, so the row at index i must have the id i + 1: student 1, admin 2, teacher 3.
  // Code that names a role by its number, as the teacher trigger in the role tests does with 3,
  // depends on this.
  const char* expected[][2] = {{"student", "Student"}, {"admin", "Admin"}, {"teacher", "Teacher"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(roles.row(i).int64(0), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(roles.row(i).text(1), expected[i][0]);
    EXPECT_EQ(roles.row(i).text(2), expected[i][1]);
  }

  // The profession comes last because its foreign keys need the career world and the hall. It then
  // holds both of them in place for the two refused deletions below.
  script(*db, Sql{R"(
    INSERT INTO career_worlds (slug, version, content_hash, file_path, uploaded_at)
      VALUES ('werft', '1', 'h', 'p', '2024-01-01T00:00:00Z');
    INSERT INTO halls (slug, title) VALUES ('atrium', 'Atrium');
    INSERT INTO professions (slug, title, description, stats, career_world_scene_slug, hall_slug)
      VALUES ('koch', 'Koch', 'd', '{}', 'werft', 'atrium');
  )"});
  struct Case {
    const char* name;
    Sql statement;
  };
  // Each statement breaks one rule and is valid otherwise, so the refusal has a single cause. Role
  // id 4 is free, which leaves the taken slug 'admin'. The user 'u' has no account, but user_roles
  // does not check that, which leaves the unknown role 9. The deletions must fail rather than
  // cascade or set the profession's column to NULL.
  const Case refused[] = {
      {"a second role with a taken slug", Sql{"INSERT INTO roles (id, slug, name) VALUES (4, 'admin', 'Other')"}},
      {"a questionnaire row other than 1",
       Sql{"INSERT INTO assessment_questionnaire (id, version, title, scale, items, updated_at) "
           "VALUES (2, 'v', 't', '{}', '[]', 't')"}},
      {"an advisor-settings row other than 1", Sql{"INSERT INTO ai_settings (id, updated_at) VALUES (2, 't')"}},
      {"deleting a career world a profession names", Sql{"DELETE FROM career_worlds WHERE slug = 'werft'"}},
      {"deleting a hall a profession names", Sql{"DELETE FROM halls WHERE slug = 'atrium'"}},
      {"a role row for an unknown role", Sql{"INSERT INTO user_roles (user_id, role_id) VALUES ('u', 9)"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The check goes no further than the kind of error, because the message text depends on the
    // backend.
    KW_EXPECT_DB_ERROR(execute(*db, c.statement), DbError::Kind::Sql);
  }
  // The same insert as the refused one above, but with id 1. It has to succeed, which shows that
  // the id was the reason for the refusal and not a column left out.
  execute(*db, Sql{"INSERT INTO ai_settings (id, updated_at) VALUES (1, 't')"});
}

}  // namespace
}  // namespace kw::db::test
