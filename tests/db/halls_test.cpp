// Hall and career-world store, on both backends.
#include "support/scratch_db.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

// Each test runs on both backends through the shared `db` handle: it writes rows with upserts, or
// with raw SQL where column defaults matter, then reads them back through the list and get calls.
// Upserts are keyed by slug, so a second write replaces the row. Where SQLite and PostgreSQL keep
// a value differently, `is_sqlite()` picks the expected text.
class DbHalls : public StoreTest {};
KW_BOTH_BACKENDS(DbHalls);

bool same(const HallRow& a, const HallRow& b) {
  return a.slug == b.slug && a.title == b.title && a.floor == b.floor && a.max_booths == b.max_booths &&
         a.description == b.description;
}

TEST_P(DbHalls, UpsertReplacesEveryColumnAndListsByFloorThenSlug) {
  sync(db->upsert_hall(HallRow{"werkstatt", "Werkstatt", 2, 20, "first"}));
  sync(db->upsert_hall(HallRow{"werkstatt", "Die Werkstatt", -3, 25, "second"}));
  auto halls = sync(db->list_halls());
  ASSERT_EQ(halls.size(), 1u);
  EXPECT_TRUE(same(halls[0], HallRow{"werkstatt", "Die Werkstatt", -3, 25, "second"}));

  // Given out of order on purpose. With werkstatt left at floor -3 from above, the list must run
  // -3, -1, 0, 0, 2, 2147483647; atrium and foyer tie on floor 0 and are settled by slug.
  const HallRow more[] = {
      {"dach", "Dach", 2, 5, ""},
      {"keller", "Keller", -1, 8, "unten"},
      {"foyer", "Foyer", 0, 50, ""},
      {"atrium", "Atrium", 0, 50, "hell"},
      {"ganz-oben", "Ganz oben", 2147483647, 1, ""},
  };
  for (const auto& h : more) sync(db->upsert_hall(h));
  halls = sync(db->list_halls());
  const char* order[] = {"werkstatt", "keller", "atrium", "foyer", "dach", "ganz-oben"};
  ASSERT_EQ(halls.size(), std::size(order));
  for (std::size_t i = 0; i < halls.size(); ++i) EXPECT_EQ(halls[i].slug, order[i]);
  EXPECT_EQ(halls[5].floor, 2147483647);
}

TEST_P(DbHalls, AHallStoredWithoutDescriptionReadsBackEmpty) {
  // Raw SQL leaves out floor, max_booths and description, so the values read below come from the
  // schema's defaults and not from a HallRow.
  execute(*db, Sql{"INSERT INTO halls (slug, title) VALUES ('foyer', 'Foyer')"});
  auto halls = sync(db->list_halls());
  ASSERT_EQ(halls.size(), 1u);
  EXPECT_EQ(halls[0].description, "");
  EXPECT_EQ(halls[0].floor, 0);
  EXPECT_EQ(halls[0].max_booths, 50);
}

TEST_P(DbHalls, UploadTimesReadBackAsEachBackendKeepsThem) {
  struct Case {
    const char* written;
    const char* sqlite;
    const char* postgres;
  };
  // SQLite returns the text as written. PostgreSQL parses it into an instant with microsecond
  // precision: .1234567 rounds to .123457, and 12:20:30+02:00 becomes 10:20:30+00.
  const Case cases[] = {
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z", "2024-05-01 10:20:30+00"},
      {"2024-05-01T10:20:30.500000Z", "2024-05-01T10:20:30.500000Z", "2024-05-01 10:20:30.5+00"},
      {"2024-05-01T10:20:30.1234567Z", "2024-05-01T10:20:30.1234567Z", "2024-05-01 10:20:30.123457+00"},
      {"2024-05-01T12:20:30+02:00", "2024-05-01T12:20:30+02:00", "2024-05-01 10:20:30+00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    sync(db->upsert_career_world(CareerWorldRow{"werft", "1.0.0", "sha-a", "ab/cd.pck", c.written}));
    auto w = sync(db->get_career_world("werft"));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->uploaded_at, is_sqlite() ? c.sqlite : c.postgres);
    // The slug is the same in each case, so the table holds one row and at(0) is the one just
    // written.
    EXPECT_EQ(sync(db->list_career_worlds()).at(0).uploaded_at, w->uploaded_at);
  }
}

TEST_P(DbHalls, ReUploadReplacesAWorldAndWorldsListBySlug) {
  sync(db->upsert_career_world(CareerWorldRow{"werft", "1.0.0", "sha-a", "a.pck", "2024-05-01T10:00:00Z"}));
  sync(db->upsert_career_world(CareerWorldRow{"werft", "1.1.0", "sha-b", "b.pck", "2024-06-01T10:00:00Z"}));
  sync(db->upsert_career_world(CareerWorldRow{"atelier", "0.1.0", "bundled:", "bundled/atelier", "2024-01-01T00:00:00Z"}));
  auto w = sync(db->get_career_world("werft"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->version, "1.1.0");
  EXPECT_EQ(w->content_hash, "sha-b");
  EXPECT_EQ(w->file_path, "b.pck");
  EXPECT_EQ(w->uploaded_at, is_sqlite() ? "2024-06-01T10:00:00Z" : "2024-06-01 10:00:00+00");
  auto all = sync(db->list_career_worlds());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].slug, "atelier");
  EXPECT_EQ(all[1].slug, "werft");
  EXPECT_EQ(sync(db->get_career_world("unknown")), std::nullopt);
  EXPECT_EQ(sync(db->get_career_world(" werft")), std::nullopt) << "slugs are bound exactly as given";
}

TEST_P(DbHalls, AnUploadTimeThatIsNoTimestampFailsOnPostgresOnly) {
  CareerWorldRow bad{"werft", "1", "h", "p", "last tuesday"};
  if (is_sqlite()) {
    sync(db->upsert_career_world(bad));
    EXPECT_EQ(sync(db->get_career_world("werft"))->uploaded_at, "last tuesday");
  } else {
    KW_EXPECT_DB_ERROR(sync(db->upsert_career_world(bad)), DbError::Kind::Sql);
    // The refused write must leave no row behind.
    EXPECT_TRUE(sync(db->list_career_worlds()).empty());
  }
}

}  // namespace
}  // namespace kw::test
