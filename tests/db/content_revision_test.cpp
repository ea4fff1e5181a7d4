// The content revision: every write to a content table raises it in the
// writer's own transaction, through any connection; other tables leave it.
#include <stdexcept>

#include "support/scratch_db.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

class DbContentRevision : public StoreTest {
 protected:
  ContentRevision revision(Db& on) {
    return sync(on.with_content_revision([](Connection&, const ContentRevision& r) { return r; }));
  }
};
KW_BOTH_BACKENDS(DbContentRevision);

TEST_P(DbContentRevision, EveryWriteToAContentTableRaisesIt) {
  script(*db, Sql{R"(
    INSERT INTO career_worlds (slug, version, content_hash, file_path, uploaded_at)
      VALUES ('werft', '1', 'h', 'p', '2024-01-01T00:00:00Z');
    INSERT INTO halls (slug, title) VALUES ('atrium', 'Atrium');
    INSERT INTO professions (slug, title, description, stats) VALUES ('koch', 'Koch', 'd', '{}');
    INSERT INTO users (user_id, username, created_at, last_login_at, password_hash)
      VALUES ('u', 'teacher', 't', 't', 'hash');
  )"});
  struct Case {
    const char* name;
    Sql statement;
    bool raises;
  };
  const Case cases[] = {
      {"profession inserted",
       Sql{"INSERT INTO professions (slug, title, description, stats) VALUES ('maler', 'Maler', 'd', '{}')"}, true},
      {"profession changed", Sql{"UPDATE professions SET title = 'Köchin' WHERE slug = 'koch'"}, true},
      {"profession dialog", Sql{"UPDATE professions SET dialog = '{}' WHERE slug = 'koch'"}, true},
      {"profession deleted", Sql{"DELETE FROM professions WHERE slug = 'maler'"}, true},
      {"hall inserted", Sql{"INSERT INTO halls (slug, title) VALUES ('foyer', 'Foyer')"}, true},
      {"hall changed", Sql{"UPDATE halls SET floor = 2 WHERE slug = 'foyer'"}, true},
      {"hall deleted", Sql{"DELETE FROM halls WHERE slug = 'foyer'"}, true},
      {"career world changed", Sql{"UPDATE career_worlds SET version = '2'"}, true},
      {"career world inserted",
       Sql{"INSERT INTO career_worlds (slug, version, content_hash, file_path, uploaded_at) "
           "VALUES ('hafen', '1', 'h', 'p', '2024-01-01T00:00:00Z')"},
       true},
      {"career world deleted", Sql{"DELETE FROM career_worlds WHERE slug = 'hafen'"}, true},
      {"questionnaire stored",
       Sql{"INSERT INTO assessment_questionnaire (id, version, title, scale, items, updated_at) "
           "VALUES (1, 'v1', 'T', '{}', '[]', 't')"},
       true},
      {"questionnaire changed", Sql{"UPDATE assessment_questionnaire SET title = 'Neu'"}, true},
      {"questionnaire deleted", Sql{"DELETE FROM assessment_questionnaire"}, true},
      {"an account changed", Sql{"UPDATE users SET username = 'lehrerin'"}, false},
      {"a group made", Sql{"INSERT INTO groups (id, name, created_by, created_at) VALUES ('g', 'A', 'u', 't')"}, false},
  };
  // A second handle writes, as another process sharing the database would.
  auto other = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ContentRevision before = revision(*db);
    execute(*other, c.statement);
    const ContentRevision after = revision(*db);
    EXPECT_EQ(after.database_id, before.database_id);
    if (c.raises) {
      EXPECT_GT(after.number, before.number);
    } else {
      EXPECT_EQ(after.number, before.number);
    }
  }
}

TEST_P(DbContentRevision, ARolledBackWriteLeavesItAndDatabasesDiffer) {
  const ContentRevision before = revision(*db);
  try {
    sync(db->with_transaction([](Connection& c) {
      c.execute(Sql{"INSERT INTO halls (slug, title) VALUES ('atrium', 'Atrium')"});
      throw std::runtime_error("changed my mind");
    }));
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(revision(*db), before);

  auto elsewhere = Scratch::create(GetParam());
  ASSERT_TRUE(elsewhere);
  auto second = sync(Db::connect(elsewhere->url()));
  sync(second->run_migrations());
  EXPECT_NE(revision(*second).database_id, before.database_id);
  sync(second->close());
}

}  // namespace
}  // namespace kw::test
