// The migration runner, the data steps of the migrations, and the schema
// they leave in both dialects against the expected one.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "db/migrate.hpp"
#include "support/scratch_db.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

// Checks the migration runner and its scripts on both backends. Pinned digests guard the script
// texts, and the DbMigrations tests bring a database to a chosen version, seed or tamper with it
// using raw SQL, run the remaining migrations and inspect what is left. The DbSchema tests then
// read the catalogs of a fully migrated database and compare them with the expected tables below.
// The fixtures share one `db` handle within a test, and statements that differ by dialect are
// given as a pair, SQLite first.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// An installation that applied a script keeps its checksum: editing a
// script that has shipped would lock every such installation out. Change a
// line here only together with a new migration, never for an old one.
TEST(DbMigrationSet, ChecksumsArePinned) {
  // One migration as both dialects must know it: version and description are shared, while each
  // dialect has its own digest.
  struct Pin {
    std::int64_t version;
    const char* description;
    const char* sqlite;
    const char* postgres;
  };
  // Versions 3, 12 and 15 have the same digest in both dialects and the others differ, so a new
  // entry needs both values even when they turn out equal. Entries stand in version order because
  // they are compared by position.
  const Pin pins[] = {
      {1, "init", "54bc52d527b3fc266a48ea264c78b5610a6daa16e19dde3667fb64abcf51a02b2a2c5531fed2489389e2ce64ebd42f1f",
       "f303bafc4eecd89564c03efc8d2ca99034998d51c612903708896f5d32d57703c7e2834099555c6c23ffc6a1dac83b04"},
      {2, "booth layout",
       "c99a99ee283010fa38d2f9ee54136fa6da2e43cbd7ba38619992037fcb9a1cf929d77dff8047e300328920c2cf5d78d1",
       "27b985a34ec598eb09d41b372f3ea2ed24659e9e13d2bd6144d77cf78c15d3c01c7aea9bea686e9728f7400f8f363467"},
      {3, "booth media",
       "dc672d12a1eb4aefc680f0c9f73b1ca66a5aad7195802d5c2c1de62fb1f4232f995320cfbaf5c09728a0e341560e8b21",
       "dc672d12a1eb4aefc680f0c9f73b1ca66a5aad7195802d5c2c1de62fb1f4232f995320cfbaf5c09728a0e341560e8b21"},
      {4, "dialog", "7d43336cafcd5b9f1ee7267e2dbc5e0ffa3aea28a22928cfe493628cd92d24fef8b5cf71264a7b2d3feb7f8cd0e46064",
       "320992c91fb3d397664e785c991010c720676410977938236677cccac144998074e159e88c9466410b49604e2b9a5bf8"},
      {5, "roles", "dd18b732b60d32f3ccfefd100ce51b075b05f0a4d985d80ce0a8e84113f2cf41ac774561827287272297dbb04c289044",
       "253653a733817230716e7dc445e7c726f6f12202dc2c887cdd213be2c72c783b55afc0e4e0ca4077379779187f5b6d8f"},
      {6, "users", "3a9b5a968a755f7bc7909d39ff4ebb3530d45c49171208e8a8a2b3254c9209441b54f4d8e004ace64b050da00a849b3a",
       "2b92f169b18979ee99a07ed6eb608bcc14ed1c22e9380a896289f4b5fc1cf0db6be19dde4ea545d724c5a655aca83e54"},
      {7, "riasec", "05f563f9b45c0dd58e107a8448f45b0f72173d87184327dcd615b9d5e269c10a75f90c53b80eb9d7d8763a6da54e24b7",
       "98568386a218e6aa06f48f6ca21e33574c2b850039eac2a31312246749e39ac13775f9852cae5f7e530229ad7e40f7ed"},
      {8, "auth groups",
       "6c153fc03250a81d4cdb6555be87fa0da8672a5366b8b2aa1afc9616c4f7f3c42c2f46bb3d22534b666822edfce534b2",
       "12a9ab3e5cccb03d8a77fbfbd1e84163de79cdc025170783540ce080f80079b7c1690f6387ac44bfce7b40da20958c79"},
      {9, "individual codes",
       "a60c7e95301c918a0cd56b2ff0c9555a983917715a12929e2def0a867f096a1925aeb4c0e754e14297d34fb779226dda",
       "3fad5722514942b61f6a242b1a803a7f315eee376b2cb1186340a32755dce4ebe03753b3b11f29660b9b049ef16fc63a"},
      {10, "drop oidc provider",
       "28911312c63d7596f798612046202fc7eba7db7cbd415401bd436f79174816bcf9148531a79c170b08d1e452fbf459bf",
       "82552115a09a344e0d0c6dd49ef62983b8c42c789a14026a2759a11840b003d212bc474f8f60a21dfb65206d58b77dc4"},
      {11, "orientierung",
       "5be57a698efeaf6a8d54dc4c7456f4c54a742b5bec90f88254ed098affc2ecc5f894d1f9891e7bb9354339a93007c2b7",
       "9f3357d3700f116e18d6413248cfc33e889f5a815bf329aa7807162c2a83b462aa8724cfa65642c57693100ac668e0b3"},
      {12, "halls", "24ee58557188523e82b692452e9a37f0769d25b87690254cffe5ac03de178fb684613f34af918303fe83955af2f14143",
       "24ee58557188523e82b692452e9a37f0769d25b87690254cffe5ac03de178fb684613f34af918303fe83955af2f14143"},
      {13, "one shared code",
       "c2019c8d00226e392a7ded73635f3f913efe3779eb75d303b43767d57a262cc7c5d2a6b1aa4d54339bca5974aa2da1ab",
       "16611e14eaf9564450f3ee103a4882088517b1a234a84a431871fb43071c0ac8757a3629feef8086ada4b3386cf39f5d"},
      {14, "career world task",
       "baba0f86fb9337fdd763599a5948e8e89bf64700a1126ea9553305cdac2fa8ca61d7f061f7f583d455ff62ac232d0549",
       "b0110be0bee710bb3cd6a1ac9631de3c8364a14b28b334a864d5486b5aed4337969421ac09d2f93cbcefc4f8c2d39789"},
      {15, "invite token digests",
       "90e3778f40d7c4a08d67dfc3c9f42f8cb1e8e5e2362d0bb1f9b354c6134f6d4e5bcdbed9176653180dd8f96296daeb1e",
       "90e3778f40d7c4a08d67dfc3c9f42f8cb1e8e5e2362d0bb1f9b354c6134f6d4e5bcdbed9176653180dd8f96296daeb1e"},
      {16, "content revision",
       "7b02bff03ed1d45e1c4507a6f8839e4b83a5a148ee95c916642ae16e026e9d8273faa0f6e97ced277b56480f1af0f667",
       "2c5bf3811a9bba5df37e2fd3c5ecbac40e81b9030053c88823f92e4c15207a9830d85b88a6a1ce948ac1c181c7dbcead"},
      {17, "group revisions",
       "bdac40c9608f1cb364ee583dbda7cf5fad4fa271db0bfe29b90300b64967d25f6e04ea245e6b9eb57ef84508a5f4aaf8",
       "e9328cf169405d815cbaad898f64e71d561bbcc09a839a34908977cde94cf93ba2b8545a0a8eff71adcffd5dae553b82"},
  };
  const auto& sqlite = migrate::migrations(Dialect::Sqlite);
  const auto& postgres = migrate::migrations(Dialect::Postgres);
  // Adding a migration without a pin fails here. The sizes must be asserted before the loop, which
  // indexes all three lists with the same position.
  ASSERT_EQ(sqlite.size(), std::size(pins));
  ASSERT_EQ(postgres.size(), std::size(pins));
  for (std::size_t i = 0; i < std::size(pins); ++i) {
    SCOPED_TRACE(pins[i].version);
    for (const auto* m : {&sqlite[i], &postgres[i]}) {
      EXPECT_EQ(m->version, pins[i].version);
      EXPECT_EQ(m->description, pins[i].description);
      // 48 raw bytes become the 96 hex digits of a pin.
      EXPECT_EQ(m->checksum.size(), 48u);
    }
    EXPECT_EQ(hex(sqlite[i].checksum), pins[i].sqlite);
    EXPECT_EQ(hex(postgres[i].checksum), pins[i].postgres);
  }
}

// Works on a database that has not been migrated yet, so that each test decides how far to go
// before it seeds data.
class DbMigrations : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before a database is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    db = open();
  }
  // Runs the scripts up to and including `up_to`, so migrate(11) leaves eleven recorded rows.
  // Without a limit it goes on to the latest version. Tests use it to stop just before the
  // migration they examine.
  void migrate(std::optional<std::int64_t> up_to = std::nullopt) {
    sync(db->with_connection([&](Connection& c) { migrate::run(c, up_to); }));
  }
  // One row of schema_migrations. Equality covers all fields, the run time and the installation
  // time included, so a row that was rewritten with the same version and checksum still shows up
  // as changed.
  struct Recorded {
    std::int64_t version;
    std::string description;
    bool success;
    std::string checksum;
    std::int64_t execution_time;
    std::string installed_on;
    bool operator==(const Recorded&) const = default;
  };
  // Reads the whole history in version order, which lets callers compare it by position with the
  // migration set or with an earlier snapshot. PostgreSQL's installed_on is cast to text so that
  // both backends fill the same string field.
  std::vector<Recorded> recorded() {
    Result r = query(*db, Sql{"SELECT version, description, success, checksum, execution_time, installed_on "
                              "FROM schema_migrations ORDER BY version",
                              "SELECT version, description, success, checksum, execution_time, "
                              "installed_on::text AS installed_on FROM schema_migrations ORDER BY version"});
    std::vector<Recorded> out;
    for (std::size_t i = 0; i < r.size(); ++i) {
      Row row = r.row(i);
      out.push_back({row.int64(0), row.text(1), row.boolean(2), row.blob(3), row.int64(4), row.text(5)});
    }
    return out;
  }
  // For statements that yield one number in their first column. The PostgreSQL texts cast COUNT(*)
  // to bigint to match the 64-bit read.
  std::int64_t count(const Sql& sql) { return query(*db, sql).row(0).int64(0); }
  std::shared_ptr<Db> db;
};
KW_BOTH_BACKENDS(DbMigrations);

TEST_P(DbMigrations, AFreshDatabaseEndsAtTheLatestVersionAndASecondRunChangesNothing) {
  sync(db->run_migrations());
  auto rows = recorded();
  const auto& set = migrate::migrations(db->dialect());
  ASSERT_EQ(rows.size(), set.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Versions run from 1 without gaps: index 0 is version 1, index 16 is version 17.
    EXPECT_EQ(rows[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].description, set[i].description);
    EXPECT_TRUE(rows[i].success);
    EXPECT_EQ(rows[i].checksum, set[i].checksum);
    EXPECT_GT(rows[i].execution_time, 0) << "execution time measured";
  }
  sync(db->run_migrations());
  // Comparing whole rows also proves that the second run did not apply a script again, since that
  // would give new times.
  EXPECT_EQ(recorded(), rows);
}

TEST_P(DbMigrations, ADisagreeingHistoryRefusesToStart) {
  struct Case {
    const char* name;
    // How the history is falsified after a complete run. A Sql built from one text serves both
    // backends; the pair is needed where the blob literals differ.
    Sql tamper;
    const char* text;
  };
  // The texts are compared in full, so a change of wording in the runner has to be repeated here.
  // In the last case versions 7 and 9 are both marked as failed, and the message names the lower
  // one.
  const Case cases[] = {
      {"changed checksum",
       Sql{"UPDATE schema_migrations SET checksum = X'00' WHERE version = 3",
           "UPDATE schema_migrations SET checksum = '\\x00'::bytea WHERE version = 3"},
       "migration 3 was previously applied but has been modified"},
      {"unknown version",
       Sql{"INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
           "VALUES (999, 'later', TRUE, X'00', 1)",
           "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
           "VALUES (999, 'later', TRUE, '\\x00'::bytea, 1)"},
       "migration 999 was previously applied but is missing in the resolved migrations"},
      {"partly applied",
       Sql{"UPDATE schema_migrations SET success = FALSE WHERE version IN (7, 9)"},
       "migration 7 is partially applied; fix and remove row from `schema_migrations` table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Migrates the empty database in the first case. In the later ones the history has been
    // restored by then, and the call finds nothing to do.
    sync(db->run_migrations());
    auto before = recorded();
    execute(*db, c.tamper);
    // Taken after the tampering, because the refused run must leave the falsified history as it
    // stands and not repair it.
    auto tampered = recorded();
    DbError e = KW_EXPECT_DB_ERROR(sync(db->run_migrations()), DbError::Kind::Migrate);
    EXPECT_EQ(e.message(), c.text);
    // The context becomes the headline and the original message moves under "Caused by:". This
    // pins the layout of the whole report, blank line and indentation included.
    EXPECT_EQ(e.context("failed to run migrations").report(),
              fmt::format("Error: failed to run migrations\n\nCaused by:\n    {}\n", c.text));
    EXPECT_EQ(recorded(), tampered) << "a refused run changes nothing";
    // Undo the tampering for the next case.
    execute(*db, Sql{"DELETE FROM schema_migrations WHERE version = 999"});
    // The three undo steps run after each case, whichever one it was. They have no effect on parts
    // that were not tampered with.
    execute(*db, Sql{"UPDATE schema_migrations SET success = TRUE"});
    // Checksums are put back from the snapshot, matched by version, as the first case overwrote
    // one of them.
    for (const auto& r : before)
      execute(*db,
              Sql{"UPDATE schema_migrations SET checksum = ?1 WHERE version = ?2",
                  "UPDATE schema_migrations SET checksum = $1 WHERE version = $2"},
              {blob(r.checksum), int64(r.version)});
    // Without a complete restore the next case could be refused because of this one's damage and
    // still look right.
    EXPECT_EQ(recorded(), before);
  }
}

TEST_P(DbMigrations, AGapInTheHistoryIsFilled) {
  sync(db->run_migrations());
  auto before = recorded();
  // Forgets version 11 and drops the two tables, so that its script can create them again while
  // the newer versions stay recorded.
  execute(*db, Sql{"DELETE FROM schema_migrations WHERE version = 11"});
  execute(*db, Sql{"DROP TABLE ai_settings"});
  execute(*db, Sql{"DROP TABLE assessment_questionnaire"});
  sync(db->run_migrations());
  auto after = recorded();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // This row was written anew, so its installation and run times may differ. The checksum must
    // match, since the same script ran.
    if (after[i].version == 11) {
      EXPECT_EQ(after[i].checksum, before[i].checksum);
      continue;
    }
    EXPECT_EQ(after[i], before[i]) << "version " << after[i].version << " was touched";
  }
  // The query would fail if the table were absent, so a count of 0 shows both that it is back and
  // that it is empty.
  EXPECT_EQ(count(Sql{"SELECT COUNT(*) FROM ai_settings", "SELECT COUNT(*)::bigint FROM ai_settings"}), 0);
}

TEST_P(DbMigrations, AFailingScriptLeavesNoTraceAndIsRetriedNextTime) {
  migrate(11);
  // Makes version 12 fail in its second statement, after it created `halls`.
  execute(*db, Sql{"CREATE INDEX halls_floor_idx ON career_worlds (version)"});
  DbError e = KW_EXPECT_DB_ERROR(sync(db->run_migrations()), DbError::Kind::Migrate);
  // Only the start is compared, because the rest is the database's own wording and differs between
  // backends.
  EXPECT_TRUE(e.message().starts_with("while executing migration 12: error returned from database: "))
      << e.message();
  // Version 12 was tried but must not be recorded, not even as unsuccessful; a row marked as
  // failed would make later runs refuse to start.
  EXPECT_EQ(recorded().size(), 11u);
  // Looks in the catalog instead of selecting from the table, which would raise an error if it is
  // missing. PostgreSQL is asked about the current schema alone, so a table of that name elsewhere
  // does not count.
  EXPECT_EQ(count(Sql{"SELECT COUNT(*) FROM sqlite_master WHERE name = 'halls'",
                      "SELECT COUNT(*)::bigint FROM information_schema.tables "
                      "WHERE table_schema = current_schema() AND table_name = 'halls'"}),
            0)
      << "the failed script's first statement was rolled back";
  // With the obstacle gone, the next run must continue at version 12 and reach the end without any
  // repair of the history.
  execute(*db, Sql{"DROP INDEX halls_floor_idx"});
  sync(db->run_migrations());
  EXPECT_EQ(recorded().size(), migrate::migrations(db->dialect()).size());
}

// Each thread has its own handle, as two server processes starting together would. Neither may
// fail because the other is already applying a script.
TEST_P(DbMigrations, TwoHandlesMigratingAtOnceBothSucceed) {
  auto other = open();
  // An exception that leaves a thread's function ends the process, so each thread stores its own
  // here. They write to separate slots and the slots are read after both joins, which makes a lock
  // unnecessary.
  std::exception_ptr failure[2];
  std::thread a([&] {
    try {
      sync(db->run_migrations());
    } catch (...) {
      failure[0] = std::current_exception();
    }
  });
  std::thread b([&] {
    try {
      sync(other->run_migrations());
    } catch (...) {
      failure[1] = std::current_exception();
    }
  });
  a.join();
  b.join();
  // Rethrown on the test's own thread to get at the database error's details. An exception of
  // another type passes through and is reported by the test framework.
  for (auto& f : failure) {
    if (!f) continue;
    try {
      std::rethrow_exception(f);
    } catch (const DbError& e) {
      ADD_FAILURE() << e.debug();
    }
  }
  // The exact count shows that no version was recorded twice.
  EXPECT_EQ(recorded().size(), migrate::migrations(db->dialect()).size());
}

// Version 10 removes password-less accounts with what hangs on them, also
// codes that other accounts created inside their groups.
TEST_P(DbMigrations, Version10RemovesPasswordlessAccountsWithTheirGroupsAndCodes) {
  // Version 9 is the last one at which users still has the provider_id column that the seed fills
  // in.
  migrate(9);
  // 'gone' has an empty password hash and holds two roles. BYGONE11 must go because of its creator
  // although its group stays, and INGONE22 because of its group although its creator stays.
  // KEEPKEEP hangs on neither and is the one code left.
  script(*db, Sql{R"(
    INSERT INTO users (user_id, username, provider_id, created_at, last_login_at, password_hash)
      VALUES ('keep', 'keeper', '', 't', 't', 'hash'), ('gone', 'oidc-user', 'sub-1', 't', 't', '');
    INSERT INTO user_roles (user_id, role_id) VALUES ('keep', 2), ('gone', 3), ('gone', 1);
    INSERT INTO groups (id, name, created_by, created_at)
      VALUES ('g-keep', 'Keep', 'keep', 't'), ('g-gone', 'Gone', 'gone', 't');
    INSERT INTO invite_codes (code, group_id, created_by, created_at)
      VALUES ('KEEPKEEP', 'g-keep', 'keep', 't'),
             ('BYGONE11', 'g-keep', 'gone', 't'),
             ('INGONE22', 'g-gone', 'keep', 't');
  )"});
  sync(db->run_migrations());

  auto column = [&](const Sql& sql) { return texts(query(*db, sql)); };
  using V = std::vector<std::string>;
  EXPECT_EQ(column(Sql{"SELECT user_id FROM users ORDER BY user_id"}), V{"keep"});
  EXPECT_EQ(column(Sql{"SELECT user_id FROM user_roles ORDER BY user_id"}), V{"keep"});
  EXPECT_EQ(column(Sql{"SELECT id FROM groups ORDER BY id"}), V{"g-keep"});
  EXPECT_EQ(column(Sql{"SELECT code FROM invite_codes ORDER BY code"}), V{"KEEPKEEP"});
  EXPECT_EQ(count(Sql{"SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'provider_id'",
                      "SELECT COUNT(*)::bigint FROM information_schema.columns "
                      "WHERE table_schema = current_schema() AND table_name = 'users' AND column_name = 'provider_id'"}),
            0);
}

// Version 13 keeps one active class code per group: on SQLite the one
// inserted first, on PostgreSQL the earliest created (then the smallest code).
TEST_P(DbMigrations, Version13KeepsOneActiveClassCodePerGroup) {
  // At version 12 a group can still have several active shared codes, which the seed below relies
  // on. The index that forbids it comes later.
  migrate(12);
  // g1 gets three competing shared codes whose insertion order, creation time and code order all
  // disagree, so each rule leads to a different winner. The individual code in g1 and the single
  // shared code in g2 compete with nothing and must survive.
  script(*db, Sql{R"(
    INSERT INTO users (user_id, username, created_at, last_login_at, password_hash)
      VALUES ('u', 'teacher', 't', 't', 'hash');
    INSERT INTO groups (id, name, created_by, created_at) VALUES ('g1', 'A', 'u', 't'), ('g2', 'B', 'u', 't');
    INSERT INTO invite_codes (code, group_id, created_by, created_at, kind, active_token)
      VALUES ('ZZZZ1111', 'g1', 'u', '2024-01-03T00:00:00Z', 'shared', 'tok-z'),
             ('MMMM2222', 'g1', 'u', '2024-01-01T00:00:00Z', 'shared', 'tok-m'),
             ('AAAA3333', 'g1', 'u', '2024-01-01T00:00:00Z', 'shared', 'tok-a'),
             ('INDI4444', 'g1', 'u', '2024-01-01T00:00:00Z', 'individual', 'tok-i'),
             ('ONLY5555', 'g2', 'u', '2024-01-05T00:00:00Z', 'shared', '');
  )"});
  sync(db->run_migrations());

  // ZZZZ1111 was inserted first but created last, on 3 January. By creation time it loses to the
  // two codes of 1 January, and of those AAAA3333 sorts before MMMM2222.
  const std::string kept = is_sqlite() ? "ZZZZ1111" : "AAAA3333";
  Result r = query(*db, Sql{"SELECT code, revoked, active_token FROM invite_codes ORDER BY code"});
  ASSERT_EQ(r.size(), 5u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    Row row = r.row(i);
    std::string code = row.text(0);
    SCOPED_TRACE(code);
    bool stays = code == kept || code == "INDI4444" || code == "ONLY5555";
    EXPECT_EQ(row.boolean(1), !stays);
    // The token is checked for revoked codes alone, as this migration makes no promise here about
    // the tokens of the codes that stay.
    if (!stays) {
      EXPECT_EQ(row.text(2), "") << "a revoked code is bound to no session";
    }
  }
  // The store's own lookup must agree with the rows read above.
  EXPECT_EQ(sync(db->get_active_shared_code("g1"))->code, kept);
  // The new code text is unused, so the refusal can only come from the unique index on active
  // shared codes per group. It shows that the rule holds for later writes and was not just applied
  // once to the old rows.
  DbError e = KW_EXPECT_DB_ERROR(sync(db->create_invite_code("NEWW6666", "g1", "u", "2024-02-01T00:00:00Z", {}, {},
                                                              "shared", "")),
                                 DbError::Kind::Sql);
  EXPECT_TRUE(e.is_unique_violation());
}

// Version 15: a code's row names its session only by digest; the plain
// tokens stored before name no session after the restart, and are cleared.
TEST_P(DbMigrations, Version15ClearsStoredSessionTokens) {
  // Stops one version short, so that a token can be stored in its old form.
  migrate(14);
  // One code has a holder and a token, the other has neither. The second shows that an unused code
  // comes through unchanged.
  script(*db, Sql{R"(
    INSERT INTO users (user_id, username, created_at, last_login_at, password_hash)
      VALUES ('u', 'teacher', 't', 't', 'hash');
    INSERT INTO groups (id, name, created_by, created_at) VALUES ('g1', 'A', 'u', 't');
    INSERT INTO invite_codes (code, group_id, created_by, created_at, kind, bound_nickname, active_token)
      VALUES ('INDI1111', 'g1', 'u', 't', 'individual', 'Fuchs', 'qz_0d9c8a4e-5b1f-4c3e-9a7d-2f6b8e1c0a99'),
             ('INDI2222', 'g1', 'u', 't', 'individual', '', '');
  )"});
  sync(db->run_migrations());
  Result r = query(*db, Sql{"SELECT code, active_token, bound_nickname FROM invite_codes ORDER BY code"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.row(0).text(1), "");
  EXPECT_EQ(r.row(0).text(2), "Fuchs") << "the last holder's name stays";
  EXPECT_EQ(r.row(1).text(1), "");
}

// Version 16: a database with content gets its revision row, and from then
// on every write to a content table raises it, whoever writes.
TEST_P(DbMigrations, Version16CountsContentWritesFromThenOn) {
  // The hall is written while nothing counts yet, so it must not show in the number: the revision
  // starts at 0 although content exists.
  migrate(15);
  script(*db, Sql{"INSERT INTO halls (slug, title) VALUES ('atrium', 'Atrium')"});
  sync(db->run_migrations());
  // Returns a copy of the revision, so the value stays usable after the callback's connection is
  // given back.
  auto revision = [&] { return sync(db->with_content_revision([](Connection&, const ContentRevision& r) { return r; })); };
  const ContentRevision first = revision();
  EXPECT_EQ(first.number, 0);
  // The length of the id depends on the backend, so code that handles it must accept both.
  EXPECT_EQ(first.database_id.size(), is_sqlite() ? 32u : 36u);
  // Plain SQL goes past the store's methods. If the counting were done there and not in the
  // database, this write would go unnoticed.
  execute(*db, Sql{"UPDATE halls SET title = 'Foyer'"});
  const ContentRevision second = revision();
  // The id names the database and stays the same while the number grows. The test asks for growth
  // and not for a step of one, so one statement may raise it by more.
  EXPECT_EQ(second.database_id, first.database_id);
  EXPECT_GT(second.number, first.number);
}

// Version 17: the groups that exist get their revision, and from then on
// every write to a group or its codes raises it.
TEST_P(DbMigrations, Version17GivesEveryGroupARevision) {
  // The group has to exist before version 17 runs, as the test is about groups that were there
  // already.
  migrate(16);
  script(*db, Sql{R"(
    INSERT INTO users (user_id, username, created_at, last_login_at, password_hash)
      VALUES ('t', 'teacher', 't', 't', 'hash');
    INSERT INTO groups (id, name, created_by, created_at) VALUES ('g', '7b', 't', 't');
  )"});
  sync(db->run_migrations());
  // Reads the group without naming an earlier revision and keeps just the revision, which is empty
  // if there is none.
  auto revision = [&] {
    return sync(db->with_connection(
        [](Connection& c) { return read_group_with_invite_codes_since(c, "g", std::nullopt).revision; }));
  };
  const auto first = revision();
  // Must be asserted, since the lines below dereference the optional.
  ASSERT_TRUE(first);
  // A group that existed before starts at 1, unlike the content revision, which starts at 0.
  EXPECT_EQ(first->number, 1);
  execute(*db, Sql{"UPDATE groups SET name = '7c'"});
  EXPECT_GT(revision()->number, first->number);
}

// The schema after all migrations, in both dialects, against the expected one.

struct Column {
  // The column test gathers the entries of one table and compares them by position, so they must
  // keep the table's column order. The order of the tables among themselves does not matter.
  const char* table;
  const char* name;
  // The type as written in the script, which SQLite stores as text. Flags and JSON are thus mostly
  // INTEGER and TEXT here, while schema_migrations declares BOOLEAN and TIMESTAMP.
  const char* sqlite_type;
  // The long name from information_schema, such as "timestamp with time zone", not the short form
  // a script may use.
  const char* pg_type;
  // One flag for both dialects. In an ordinary SQLite table a primary key does not by itself set
  // it, so a script that leaves out NOT NULL on a text key would differ from PostgreSQL.
  bool not_null;
  const char* sqlite_default;  // nullptr: none
  // The expression as PostgreSQL prints it, casts included: '' is reported as ''::text. It can be
  // present where SQLite has none, as for career_worlds.uploaded_at.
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

    {"content_revision", "id", "INTEGER", "integer", true, nullptr, nullptr},
    {"content_revision", "database_id", "TEXT", "text", true, nullptr, nullptr},
    {"content_revision", "revision", "INTEGER", "bigint", true, nullptr, nullptr},

    {"group_revisions", "group_id", "TEXT", "text", true, nullptr, nullptr},
    {"group_revisions", "revision", "INTEGER", "bigint", true, nullptr, nullptr},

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
    "content_revision: PRIMARY KEY (id)",
    "group_revisions: PRIMARY KEY (group_id)",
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

// An index created by a statement of its own. Those that a primary key or UNIQUE constraint brings
// along are covered by the keys above.
struct Index {
  const char* name;
  const char* sqlite;    // as stored, white space collapsed
  const char* postgres;  // as PostgreSQL describes it, schema name removed
};

// Must stay sorted by name, because the query returns them in that order and they are compared by
// position. The dialects differ in more than layout: usernames ignore case through a NOCASE
// collation on SQLite and through lower(username) on PostgreSQL.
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

// Lets an index spread over several lines in a script match a one-line expectation. A run of
// blanks becomes one space, and blanks at either end vanish: " ON\n  halls " gives "ON halls".
std::string collapse_blanks(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    // The space is written when the next visible character arrives, not when the blank is seen.
    // That is why trailing blanks leave nothing, and the check for an empty result does the same
    // for leading ones.
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Searches from the start after each removal, so a match that forms when the two sides close up is
// removed as well: taking "ab" out of "aabb" leaves nothing. `what` must not be empty, since empty
// text is found again without end.
std::string remove_all(std::string s, const std::string& what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
  return s;
}

// Uses the separator PostgreSQL prints between key columns, so user_id and role_id become
// "user_id, role_id".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Relies on StoreTest for a database that is already migrated; the tests here read the schema
// straight away.
class DbSchema : public StoreTest {
 protected:
  // The result is compared with names from a std::set and so must be in byte order:
  // group_revisions comes before groups, as '_' sorts before 's'. SQLite's internal tables, whose
  // names start with sqlite_, are left out.
  std::vector<std::string> tables() {
    Result r = query(*db, Sql{"SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY name",
                              "SELECT table_name::text FROM information_schema.tables "
                              "WHERE table_schema = current_schema() ORDER BY table_name"});
    return texts(r);
  }

  std::vector<std::string> keys_sqlite(const std::string& table) {
    std::vector<std::string> out;
    // pk is 0 for a column outside the key and otherwise its place in the key, counted from 1.
    // Sorting by it gives the key's own column order, which may differ from the table's.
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
    // Origin 'u' marks indexes made by a UNIQUE constraint. Those of primary keys and of CREATE
    // INDEX have other origins and are checked elsewhere. Here too each column gives its own line.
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
      // The types 'p', 'f' and 'u' are primary, foreign and unique keys; check constraints are
      // left out and are tested by the statements they refuse. The regclass cast prints the table
      // without its schema as long as the schema is on the search path.
      Result r = query(*db, Sql{"SELECT conrelid::regclass::text, pg_get_constraintdef(oid) FROM pg_constraint "
                                "WHERE connamespace = current_schema()::regnamespace AND contype IN ('p', 'f', 'u')"});
      for (std::size_t i = 0; i < r.size(); ++i) out.push_back(r.row(i).text(0) + ": " + r.row(i).text(1));
    }
    // The backends deliver keys in different orders. Sorting brings both into the byte order in
    // which the expected list is written, so for one table FOREIGN comes before PRIMARY and
    // PRIMARY before UNIQUE.
    std::sort(out.begin(), out.end());
    return out;
  }
};
KW_BOTH_BACKENDS(DbSchema);

TEST_P(DbSchema, TablesColumnsTypesAndDefaultsAreTheExpectedOnes) {
  // The set drops the repeated table names and sorts them, which gives the list that tables() must
  // return.
  std::set<std::string> expected_tables;
  for (const auto& c : kColumns) expected_tables.insert(c.table);
  // Compares complete lists, so a table that a migration adds without an entry above fails as
  // surely as one that is missing.
  EXPECT_EQ(tables(), std::vector<std::string>(expected_tables.begin(), expected_tables.end()));

  for (const auto& table : expected_tables) {
    SCOPED_TRACE(table);
    // Both statements return the same four columns: name, type, whether NULL is forbidden, and
    // default. PostgreSQL reports the opposite of the third, is_nullable, hence the comparison
    // with 'NO'.
    Result r = query(*db,
                     Sql{"SELECT name, type, \"notnull\" <> 0, dflt_value FROM pragma_table_info(?1) ORDER BY cid",
                         "SELECT column_name::text, data_type::text, is_nullable::text = 'NO', column_default::text "
                         "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1 "
                         "ORDER BY ordinal_position"},
                     {text(table)});
    // Points into the constant table, which outlives the test, and keeps its order.
    std::vector<const Column*> expected;
    for (const auto& c : kColumns)
      if (c.table == table) expected.push_back(&c);
    // Stops at an added or missing column, as the loop would otherwise index past the shorter
    // side.
    ASSERT_EQ(r.size(), expected.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      const Column& c = *expected[i];
      Row row = r.row(i);
      SCOPED_TRACE(c.name);
      EXPECT_EQ(row.text(0), c.name);
      EXPECT_EQ(row.text(1), is_sqlite() ? c.sqlite_type : c.pg_type);
      EXPECT_EQ(row.boolean(2), c.not_null);
      const char* def = is_sqlite() ? c.sqlite_default : c.pg_default;
      // No default reads as NULL and must match nullptr. That is not the same as a default of
      // empty text, which is reported as the two quotes ''.
      EXPECT_EQ(row.opt_text(3), def ? std::optional<std::string>(def) : std::nullopt);
    }
  }
}

TEST_P(DbSchema, KeysAndIndexesAreTheExpectedOnes) {
  EXPECT_EQ(keys(), std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));

  // SQLite stores no SQL text for the indexes it makes for constraints, so the NULL test leaves
  // them out. On PostgreSQL such an index has the name of its constraint and is excluded by that.
  // The third PostgreSQL column is the schema name, needed below.
  Result r = query(*db,
                   Sql{"SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name",
                       "SELECT indexname::text, indexdef, current_schema()::text FROM pg_indexes "
                       "WHERE schemaname = current_schema() AND indexname NOT IN "
                       "(SELECT conname FROM pg_constraint WHERE connamespace = current_schema()::regnamespace) "
                       "ORDER BY indexname"});
  ASSERT_EQ(r.size(), std::size(kIndexes));
  for (std::size_t i = 0; i < r.size(); ++i) {
    Row row = r.row(i);
    SCOPED_TRACE(kIndexes[i].name);
    EXPECT_EQ(row.text(0), kIndexes[i].name);
    if (is_sqlite()) {
      EXPECT_EQ(collapse_blanks(row.text(1)), kIndexes[i].sqlite);
    } else {
      // PostgreSQL writes the table with its schema in front. The name is taken from the row
      // itself, so the expectation holds in whatever schema the test runs: with a schema named s,
      // "ON s.halls" becomes "ON halls".
      EXPECT_EQ(remove_all(row.text(1), row.text(2) + "."), kIndexes[i].postgres);
    }
  }
}

TEST_P(DbSchema, FixedRowsAndConstraintsHold) {
  Result roles = query(*db, Sql{"SELECT id, slug, name FROM roles ORDER BY id"});
  ASSERT_EQ(roles.size(), 3u);
  // Position plus one is the id, so student is 1, admin 2 and teacher 3. User roles refer to these
  // numbers, which makes the order part of what is checked.
  const char* expected[][2] = {{"student", "Student"}, {"admin", "Admin"}, {"teacher", "Teacher"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(roles.row(i).int64(0), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(roles.row(i).text(1), expected[i][0]);
    EXPECT_EQ(roles.row(i).text(2), expected[i][1]);
  }

  // The profession names the career world and the hall, which is what makes the two deletions
  // below fail. Without it they would succeed.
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
  // Each statement is meant to break one rule and be valid otherwise. The user 'u' does not exist,
  // but user_roles has no foreign key on user_id, so role 9 is the cause of the refusal there.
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
    KW_EXPECT_DB_ERROR(execute(*db, c.statement), DbError::Kind::Sql);
  }
  // The counterpart to the refused settings row: with id 1 the same two columns are enough. This
  // shows that the refusal was about the id and not about values left out.
  execute(*db, Sql{"INSERT INTO ai_settings (id, updated_at) VALUES (1, 't')"});
}

}  // namespace
}  // namespace kw::test
