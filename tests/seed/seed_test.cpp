// Start-up seeding on both backends: the bundled fair, packs, stubs and
// pictures from a small fixture, the error chains, and the three helpers.
#include "seed/seed.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "content_store/store.hpp"
#include "support/scratch_db.hpp"
#include "domain/content.hpp"
#include "support/log_capture.hpp"
#include "domain/profession.hpp"
#include "domain/professions.hpp"
#include "support/env_guard.hpp"
#include "support/content_fixture.hpp"

namespace kw::test {
using namespace kw::seed;
namespace {

const fs::path kBundled = fs::path(KW_SOURCE_DIR) / "content";

// Uses the store's own hash function, so the tests can work out the file names and hashes the
// store should hold from the bytes alone.
std::string sha256_hex(std::string_view bytes) { return content_store::ContentStore::hash_bytes(bytes); }

// Every file under the store's root, relative, with its bytes' hash.
std::map<std::string, std::string> store_files(const fs::path& root) {
  // Keyed by relative path, so two snapshots compare with == whatever order the directory is
  // walked in. A file added, lost, renamed or altered makes them differ.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    out[fs::relative(e.path(), root).string()] = sha256_hex(bytes);
  }
  return out;
}

// Looks for names ending in .partial anywhere below the root; a failed run is expected to leave
// none behind.
std::vector<std::string> partial_files_in(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().string().ends_with(".partial")) out.push_back(e.path().string());
  return out;
}

class SeedTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here. Without this the store would be set up for a test whose body will not run.
    if (IsSkipped() || HasFatalFailure()) return;
    store = sync(content_store::ContentStore::with_root(scenes.path() / "scenes"));
  }

  // sync drives the run to its end, so a failure leaves this call as a util::Error, which
  // failed_chain and EXPECT_THROW rely on.
  Summary seed(const fs::path& dir) { return sync(run(*db, *store, dir)); }

  // The error of a run that must fail: its texts, outermost first, and its report.
  std::vector<std::string> failed_chain(const fs::path& dir, std::string& report) {
    // Element 0 is the error's own message and its causes follow in order. If the run succeeds,
    // the failure is recorded without stopping the test and the chain is empty, so callers must
    // check its size before they index it.
    try {
      seed(dir);
    } catch (const util::Error& e) {
      std::vector<std::string> chain{e.message()};
      chain.insert(chain.end(), e.causes().begin(), e.causes().end());
      report = e.report();
      return chain;
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  // One text per row, every column, for comparing two states.
  std::vector<std::string> rows(const db::Sql& sql) {
    // Each column ends in a bar and a null is written as NULL, so a null and an empty text give
    // different lines. The query has to fix the row order, because the vectors are compared
    // position by position.
    auto r = query(*db, sql);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < r.size(); ++i) {
      auto row = r.row(i);
      std::string line;
      for (std::size_t c = 0; c < r.columns().size(); ++c) line += row.opt_text(c).value_or("NULL") + "|";
      out.push_back(line);
    }
    return out;
  }

  // Declared before the store, so it is destroyed after it and the directory outlives the object
  // that works in it.
  test::TempDir scenes;
  std::shared_ptr<content_store::ContentStore> store;
  test::LogCapture logs;
};

// The first text is for SQLite, the second for PostgreSQL. Numbers and JSON are cast to text where
// the backend needs it, because rows() reads every column with opt_text. A column added to the
// table must be added to both texts to be covered by the comparisons.
constexpr db::Sql kProfessionRows{
    "SELECT slug, title, description, stats, reward, career_world_scene_slug, riasec, CAST(booth_x AS TEXT), "
    "CAST(booth_y AS TEXT), CAST(booth_z AS TEXT), CAST(booth_rot_y AS TEXT), booth_avatar_id, hall_slug, dialog, logo_content_hash, logo_content_type, logo_file_path, "
    "ad_content_hash, ad_content_type, ad_file_path FROM professions ORDER BY slug",
    "SELECT slug, title, description, stats::text, reward::text, career_world_scene_slug, riasec::text, "
    "booth_x::text, booth_y::text, booth_z::text, booth_rot_y::text, booth_avatar_id, hall_slug, dialog::text, "
    "logo_content_hash, logo_content_type, logo_file_path, ad_content_hash, ad_content_type, ad_file_path "
    "FROM professions ORDER BY slug"};
constexpr db::Sql kHallRows{
    "SELECT slug, title, CAST(floor AS TEXT), CAST(max_booths AS TEXT), description FROM halls ORDER BY floor, slug",
    "SELECT slug, title, floor::text, max_booths::text, description FROM halls ORDER BY floor, slug"};
// No column needs a cast here, so one text serves both backends.
constexpr db::Sql kWorldRows{"SELECT slug, version, content_hash, file_path FROM career_worlds ORDER BY slug"};

TEST_P(SeedTest, BundledFairSeedsAndASecondRunChangesNothing) {
  auto first = seed(kBundled);
  // The counts hang together: each bundled booth has one dialog and two pictures, so 25 booths
  // give 25 dialogs and 50 media. The other 5 of the 30 professions come from the catalogue and
  // have no booth.
  EXPECT_EQ(first.packs, 3u);
  EXPECT_EQ(first.professions, 30u);
  EXPECT_EQ(first.media, 50u);
  EXPECT_EQ(first.dialogs, 25u);

  auto halls = sync(db->list_halls());
  ASSERT_EQ(halls.size(), 5u);
  // Halls are expected back in floor order, with the floors running from 0 to 4 without a gap or a
  // repeat.
  for (std::size_t i = 0; i < halls.size(); ++i) EXPECT_EQ(halls[i].floor, static_cast<int>(i));
  auto tischler = sync(db->get_profession("tischler"));
  ASSERT_TRUE(tischler && tischler->dialog && tischler->booth);
  EXPECT_EQ(tischler->dialog->start, "start");
  EXPECT_TRUE(tischler->booth->logo_hash && tischler->booth->advertisement_hash);
  auto koch = sync(db->get_profession("koch"));
  ASSERT_TRUE(koch);
  // koch is a catalogue profession: it is listed like the others but has no booth.
  EXPECT_FALSE(koch->booth);

  // Snapshot of the rows and the stored files after the first run; the second run must reproduce
  // all four exactly.
  auto professions = rows(kProfessionRows);
  auto hall_rows = rows(kHallRows);
  auto worlds = rows(kWorldRows);
  auto files = store_files(store->root());
  // The pictures, each distinct content once; client scenes have no package.
  std::set<std::string> pictures;
  // The store names files by their content, so equal pictures share one file and the set counts
  // hashes, not booths. The size check below also shows that the three packs counted in the
  // summary added no file.
  for (auto& booth : domain::content::list_booth_dirs(kBundled)) {
    for (const char* name : {"logo.png", "advertisement.png"})
      pictures.insert(sha256_hex(domain::content::read_beneath(kBundled, booth.relative(name))));
  }
  EXPECT_EQ(files.size(), pictures.size());

  // Drops the first run's lines, so that the stub check at the end sees only the second run.
  logs.clear();
  auto second = seed(kBundled);
  // The summary counts what a run handled, not what it changed, so a repeated run reports the same
  // numbers.
  EXPECT_EQ(second.packs, first.packs);
  EXPECT_EQ(second.media, first.media);
  EXPECT_EQ(rows(kProfessionRows), professions);
  EXPECT_EQ(rows(kHallRows), hall_rows);
  EXPECT_EQ(rows(kWorldRows), worlds);
  EXPECT_EQ(store_files(store->root()), files);
  // Stubs exist from the first run, so none is written again.
  EXPECT_TRUE(logs.matching("upserted bundled career world stub").empty());
}

TEST_P(SeedTest, PacksStubsPicturesAndCatalogue) {
  ContentFixture f;
  auto with_scene = [](std::string y, std::string_view scene) {
    return y + "career_world_scene_slug: " + std::string(scene) + "\n";
  };
  // Both tischler and maler name werkstatt, but its package lies with tischler, which is seeded
  // second. The stub is what lets maler's row name the scene before the package has been stored.
  f.write("booths/tischler/profession.yaml", with_scene(ContentFixture::profession_yaml("tischler"), "werkstatt"));
  // The padded version and the unknown member are deliberate: the first must be kept as written,
  // and the second must not make the load fail.
  f.write("booths/tischler/career-world.json", R"({"slug": "werkstatt", "version": " 3 ", "extra": 1})");
  f.write("booths/tischler/career-world.pck", "PCK1-scene-bytes");
  // maler's logo has the same bytes, so the two pictures must end up as one stored file.
  f.write("booths/tischler/logo.png", "same picture");
  f.write("booths/tischler/advertisement.png", "banner");
  f.booth("maler");
  f.write("booths/maler/profession.yaml", with_scene(ContentFixture::profession_yaml("maler"), "werkstatt"));
  f.write("booths/maler/logo.png", "same picture");
  // The bundled flag marks a client scene, which is valid without a career-world.pck beside it.
  f.write("booths/maler/career-world.json", R"({"slug": "atelier", "version": "1", "bundled": true})");
  f.write("catalog/koch.yaml", with_scene(ContentFixture::profession_yaml("koch", ""), "kueche"));

  auto summary = seed(f.root());
  // The packs are werkstatt and atelier; stubs are not counted. The media are two logos and one
  // banner, although the equal logos share a file, and the dialogs are one for each booth.
  EXPECT_EQ(summary.packs, 2u);
  EXPECT_EQ(summary.professions, 3u);
  EXPECT_EQ(summary.media, 3u);
  EXPECT_EQ(summary.dialogs, 2u);

  const std::string pack_hash = sha256_hex("PCK1-scene-bytes");
  auto pack = sync(db->get_career_world("werkstatt"));
  // werkstatt began as a stub in this same run, so these values also show that the real package
  // replaced the placeholder row.
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->version, " 3 ");  // taken as written
  EXPECT_EQ(pack->content_hash, pack_hash);
  EXPECT_EQ(pack->file_path, pack_hash + ".pck");
  auto stub = sync(db->get_career_world("kueche"));
  ASSERT_TRUE(stub);
  // No booth supplies kueche, so its stub remains. Version, hash and path are placeholders made
  // from the word bundled and the slug, and no stored file stands behind them.
  EXPECT_EQ(stub->version, "bundled");
  EXPECT_EQ(stub->content_hash, "bundled:kueche");
  EXPECT_EQ(stub->file_path, "bundled/kueche");
  auto scene = sync(db->get_career_world("atelier"));
  ASSERT_TRUE(scene);
  EXPECT_EQ(scene->content_hash, "bundled:atelier");
  EXPECT_EQ(scene->version, "1");

  const std::string logo = "media/" + sha256_hex("same picture") + ".png";
  auto files = store_files(store->root());
  // Comparing the whole map also rules out extra files: three media were counted, yet only the
  // package and two pictures are stored.
  EXPECT_EQ(files, (std::map<std::string, std::string>{{pack_hash + ".pck", pack_hash},
                                                       {logo, sha256_hex("same picture")},
                                                       {"media/" + sha256_hex("banner") + ".png", sha256_hex("banner")}}));
  auto tischler_logo = sync(db->get_profession_media("tischler", domain::profession::BoothMediaKind::Logo));
  auto maler_logo = sync(db->get_profession_media("maler", domain::profession::BoothMediaKind::Logo));
  ASSERT_TRUE(tischler_logo && maler_logo);
  EXPECT_EQ(*tischler_logo, *maler_logo);
  EXPECT_EQ(tischler_logo->content_type, "image/png");
  EXPECT_EQ(tischler_logo->file_path, logo);
  EXPECT_FALSE(sync(db->get_profession_media("maler", domain::profession::BoothMediaKind::Advertisement)));

  // The events in their order; stubs come before any profession.
  std::vector<std::string> order;
  // Reduces the captured lines to known event names, so that the order can be compared without the
  // fields that follow them. Lines matching no name are skipped.
  for (auto& line : logs.lines()) {
    // The stub message has to come before the shorter "upserted bundled career world". A stub line
    // contains the shorter text followed by a space as well, and the first match wins.
    for (std::string_view m : {"seeding booths", "upserted hall", "upserted bundled career world stub",
                               "upserted bundled career world", "upserted career world pack",
                               "upserted profession", "upserted booth media", "upserted dialog tree",
                               "upserted catalog profession", "seed complete"}) {
      if (line.find(std::string(m) + " ") != std::string::npos || line.ends_with(m)) {
        order.push_back(std::string(m));
        break;
      }
    }
  }
  // Halls and stubs come first, the two stubs being the distinct scenes werkstatt and kueche. Then
  // maler precedes tischler, each in the order scene, profession, pictures, dialog. Catalogue
  // professions follow after all booths.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "seeding booths", "upserted hall", "upserted bundled career world stub",
                       "upserted bundled career world stub", "upserted bundled career world", "upserted profession",
                       "upserted booth media", "upserted dialog tree", "upserted career world pack",
                       "upserted profession", "upserted booth media", "upserted booth media",
                       "upserted dialog tree", "upserted catalog profession", "seed complete"}));
  auto done = logs.matching("seed complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("packs=2 professions=3 media=3 dialogs=2"), std::string::npos) << done[0];
  EXPECT_NE(logs.matching("kompasswerft::seed").size(), 0u);
}

TEST_P(SeedTest, FailuresCarryTheirStepsAndLoadFaultsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(const ContentFixture&)> change;
    std::vector<std::string> chain;  // "{root}" stands for the content directory
    // Tells faults found while loading, before anything is written, from faults inside a booth's
    // step, when the halls are already in the database.
    bool halls_written;
  };
  // The order of the cases matters. All of them share one database, and hall rows written by one
  // case stay for the next, so the cases that expect no halls have to stand before those that
  // expect them.
  const Case cases[] = {
      {"no booths", [](auto& f) { f.remove("booths"); },
       {"list booth directories", "content directory not found: {root}/booths"}, false},
      {"a broken hall file", [](auto& f) { f.write("halls/werkhalle.yaml", "title: [\n"); },
       {"failed to load hall content"}, false},
      {"a booth profession without hall", [](auto& f) { f.booth("maler", "keller"); },
       {"hall assignment validation failed", "profession `maler` references unknown hall `keller`"}, false},
      {"a broken dialog", [](auto& f) { f.write("booths/tischler/dialog.yaml", "slug: tischler\nstart: x\nnodes: {}\n"); },
       {"failed to load dialog content",
        "schema validation failed for {root}/booths/tischler/dialog.yaml: start node `x` missing from nodes"},
       false},
      {"scene metadata without package",
       [](auto& f) { f.write("booths/tischler/career-world.json", R"({"slug": "w", "version": "1"})"); },
       {"seed career world for booth `tischler`",
        "booth `tischler` has {root}/booths/tischler/career-world.json but no matching career-world.pck (set "
        "bundled: true for client scenes)"},
       true},
      {"scene metadata with a member twice",
       [](auto& f) {
         // Repeats the member slug. The object is refused as a parse error, rather than one of the
         // two values being taken.
         f.write("booths/tischler/career-world.json", R"({"slug": "w", "slug": "v", "version": "1"})");
       },
       {"seed career world for booth `tischler`", "parse {root}/booths/tischler/career-world.json"}, true},
      {"an empty package",
       [](auto& f) {
         f.write("booths/tischler/career-world.json", R"({"slug": "w", "version": "1"})");
         f.write("booths/tischler/career-world.pck", "");
       },
       {"seed career world for booth `tischler`", "pack {root}/booths/tischler/career-world.pck is empty"}, true},
      {"an empty picture", [](auto& f) { f.write("booths/tischler/advertisement.png", ""); },
       {"seed media for booth `tischler`", "booth media {root}/booths/tischler/advertisement.png is empty"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentFixture f;
    c.change(f);
    std::string report;
    std::vector<std::string> chain = failed_chain(f.root(), report);
    // The chain may go deeper than the texts listed; only its outer part is compared. The ASSERT
    // keeps the indexing below in range, also when failed_chain returned nothing.
    ASSERT_GE(chain.size(), c.chain.size()) << report;
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      std::string want = c.chain[i];
      // Replaces the first placeholder only, six characters long, so an expected text can hold at
      // most one.
      if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, f.root().string());
      EXPECT_EQ(chain[i], want) << report;
    }
    EXPECT_EQ(sync(db->list_halls()).empty(), !c.halls_written);
  }
}

// Every picture a profession row names is in the store with the bytes of its hash.
void expect_rows_name_stored_files(db::Db& db, const fs::path& root) {
  using domain::profession::BoothMediaKind;
  // The ASSERT inside leaves this helper and not the calling test, so after a missing file the
  // remaining rows go unchecked while the caller carries on.
  for (const auto& p : sync(db.list_professions())) {
    for (BoothMediaKind kind : {BoothMediaKind::Logo, BoothMediaKind::Advertisement}) {
      auto media = sync(db.get_profession_media(p.slug, kind));
      // A profession need not have either picture; only those that a row names are followed into
      // the store.
      if (!media) continue;
      SCOPED_TRACE(p.slug + " " + media->file_path);
      std::ifstream in(root / media->file_path, std::ios::binary);
      ASSERT_TRUE(in) << "row names a missing file";
      EXPECT_EQ(sha256_hex(std::string((std::istreambuf_iterator<char>(in)), {})), media->content_hash);
    }
  }
}

// Booths a, b, c, each with both pictures and a dialog, for the failure cases.
void three_booths(const ContentFixture& f) {
  // Room for ten booths on one hall, so the hall limit plays no part in these cases. The fixture's
  // own tischler booth is removed to leave exactly a, b and c.
  f.write("halls/werkhalle.yaml", "slug: werkhalle\ntitle: Werkhalle\nfloor: 0\nmax_booths: 10\n");
  f.remove("booths/tischler");
  for (const char* slug : {"a", "b", "c"}) {
    f.booth(slug);
    // Every picture gets its own bytes. With shared content, one booth's stored file could hide
    // that another's is missing.
    f.write(std::string("booths/") + slug + "/logo.png", std::string("logo of ") + slug);
    f.write(std::string("booths/") + slug + "/advertisement.png", std::string("banner of ") + slug);
  }
}

TEST_P(SeedTest, AFailedBoothKeepsWhatTheStepsBeforeItWrote) {
  ContentFixture f;
  three_booths(f);
  // Breaks the second picture of the middle booth, so there is finished work before the fault,
  // half-done work at it and untouched work after it.
  f.write("booths/b/advertisement.png", "");
  EXPECT_THROW(seed(f.root()), util::Error);

  // Booth a whole and the logo of b, as if each step had committed on its own;
  // nothing of c. Every picture named is in place.
  using domain::profession::BoothMediaKind;
  auto a = sync(db->get_profession("a"));
  ASSERT_TRUE(a && a->dialog && a->booth);
  EXPECT_TRUE(a->booth->logo_hash && a->booth->advertisement_hash);
  EXPECT_TRUE(sync(db->get_profession_media("b", BoothMediaKind::Logo)));
  EXPECT_FALSE(sync(db->get_profession_media("b", BoothMediaKind::Advertisement)));
  EXPECT_FALSE(sync(db->get_profession("c")));
  expect_rows_name_stored_files(*db, store->root());
  EXPECT_TRUE(partial_files_in(store->root()).empty());
  // The events of what was written, and nothing after.
  EXPECT_EQ(logs.matching("upserted booth media").size(), 3u);
  // The three media events are a's two pictures and b's logo. Only a reached its dialog, because a
  // booth's pictures are seeded before its dialog.
  EXPECT_TRUE(logs.matching("upserted dialog tree").size() == 1u);

  // Once the file is repaired, a plain rerun has to complete the fair. It counts all six pictures,
  // including the three already stored, and a further run must change neither rows nor files.
  f.write("booths/b/advertisement.png", "banner of b");
  auto summary = seed(f.root());
  EXPECT_EQ(summary.media, 6u);
  auto professions = rows(kProfessionRows);
  auto files = store_files(store->root());
  seed(f.root());
  EXPECT_EQ(rows(kProfessionRows), professions);
  EXPECT_EQ(store_files(store->root()), files);
  expect_rows_name_stored_files(*db, store->root());
}

// A write refused by the database fails with the chain of its own step, the
// booths written with it are rolled back together, and the next run completes.
TEST_P(SeedTest, ARefusedWriteRollsBackItsBatchAndTheNextRunCompletes) {
  struct Case {
    const char* name;
    db::Sql refuse;
    std::vector<std::string> chain;
  };
  // The triggers refuse only b and only when the one column is updated, so a's writes and b's
  // earlier ones get through first. That leaves something to roll back. PostgreSQL needs a
  // function beside the trigger; SQLite holds the action in the trigger itself.
  const Case cases[] = {
      {"dialog",
       {"CREATE TRIGGER refuse BEFORE UPDATE OF dialog ON professions WHEN NEW.slug = 'b' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.slug = 'b' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER refuse BEFORE UPDATE OF dialog ON professions FOR EACH ROW EXECUTE FUNCTION refuse()"},
       {"set dialog for b"}},
      {"logo",
       {"CREATE TRIGGER refuse BEFORE UPDATE OF logo_file_path ON professions WHEN NEW.slug = 'b' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.slug = 'b' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER refuse BEFORE UPDATE OF logo_file_path ON professions FOR EACH ROW "
        "EXECUTE FUNCTION refuse()"},
       {"seed media for booth `b`", "set logo media for profession b"}},
  };
  // Undoes both variants. On PostgreSQL the trigger goes before the function, since it depends on
  // it. Without this the next case could not create its own trigger under the same name.
  constexpr db::Sql kAllow{"DROP TRIGGER refuse", "DROP TRIGGER refuse ON professions; DROP FUNCTION refuse()"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentFixture f;
    three_booths(f);
    script(*db, c.refuse);
    logs.clear();
    std::string report;
    std::vector<std::string> chain = failed_chain(f.root(), report);
    // Strictly longer than the listed steps, because the database's own error must follow as a
    // further cause. Its exact wording is not compared; the report only has to contain "refused".
    ASSERT_GT(chain.size(), c.chain.size()) << report;
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.chain.size()), c.chain) << report;
    EXPECT_NE(report.find("refused"), std::string::npos) << report;
    // Booth a is gone too, although only b was refused. This differs from the empty picture in the
    // test before, where the fault lies in the content and a is kept.
    EXPECT_TRUE(sync(db->list_professions()).empty());
    // An event may only be logged for a write that lasted, so the rolled-back ones must leave no
    // trace.
    EXPECT_TRUE(logs.matching("upserted").empty());
    expect_rows_name_stored_files(*db, store->root());

    script(*db, kAllow);
    auto summary = seed(f.root());
    EXPECT_EQ(summary.media, 6u);
    EXPECT_EQ(summary.dialogs, 3u);
    expect_rows_name_stored_files(*db, store->root());
    // The next case again expects no profession after its failed run, so this case's completed
    // rows have to go first.
    script(*db, db::Sql{"DELETE FROM professions"});
  }
}

// Runs each TEST_P above on both backends. The tests below read only content files and the
// environment, so they are plain and run once.
KW_BOTH_BACKENDS(SeedTest);

TEST(BundledFair, HoldsTheFairRules) {
  auto booths = domain::content::list_booth_dirs(kBundled);
  // A lower bound, so the fair can grow without touching this test. The exact counts are in
  // BundledFairSeedsAndASecondRunChangesNothing and do have to be adjusted.
  EXPECT_GE(booths.size(), 24u);
  auto halls = domain::content::load_halls(kBundled);
  // A set, because several halls may share a floor and only distinct floors count.
  std::set<int> floors;
  for (auto& h : halls) floors.insert(h.floor);
  EXPECT_GE(floors.size(), 4u);
  auto professions = domain::content::load_professions(kBundled);
  EXPECT_NO_THROW(domain::content::validate_hall_assignments(professions, halls));
  std::size_t catalogue = 0;
  for (auto& p : professions) {
    SCOPED_TRACE(p.slug);
    EXPECT_TRUE(p.riasec);
    EXPECT_FALSE(p.stats.interest.empty());
    EXPECT_TRUE(p.stats.difficulty >= 1 && p.stats.difficulty <= 5);
    if (!p.booth) ++catalogue;
  }
  EXPECT_GE(catalogue, 3u);
  auto dialogs = domain::content::load_dialogs(kBundled);
  // Compares the numbers only: as many dialogs as booths, which is also why the seed summary can
  // report 25 of each.
  EXPECT_EQ(dialogs.size(), booths.size());
  for (auto& d : dialogs) {
    SCOPED_TRACE(d.slug);
    EXPECT_GE(d.nodes.size(), 5u);
    // The admin's rule check holds for the bundled trees too.
    EXPECT_NO_THROW(domain::professions::validate_dialog_tree(d, d.slug));
  }
  for (auto& b : booths) {
    EXPECT_TRUE(domain::content::is_file_beneath(kBundled, b.relative("logo.png"))) << b.slug;
    EXPECT_TRUE(domain::content::is_file_beneath(kBundled, b.relative("advertisement.png"))) << b.slug;
  }
}

// Surrounding whitespace and letter case are ignored, and only 1, true and yes switch seeding on.
// Any other value that is set means off, even an empty one: "" with a default of true gives false,
// and so do "2" and "y". The default counts only when the variable is unset.
TEST(SeedSwitches, RunSeedValues) {
  struct Case {
    std::optional<std::string> value;
    bool default_value;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {" TRUE ", false, true}, {"yEs", false, true},
      {"1", false, true},         {"0", true, false},           {"no", true, false},     {"2", true, false},
      {"", true, false},          {"false", true, false},        {"\t1\n", false, true}, {"y", true, false},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set("RUN_SEED", c.value);
    EXPECT_EQ(should_run_seed(c.default_value), c.expected) << c.value.value_or("<unset>") << " " << c.default_value;
  }
}

// Unlike RUN_SEED, the value is taken as written: spaces stay part of the path, and an empty value
// gives an empty path. Only an unset variable leads to the bundled directory.
TEST(SeedSwitches, ContentDirectoryFromTheEnvironment) {
  test::EnvGuard env;
  env.set("CONTENT_DIR", " /somewhere/else ");
  EXPECT_EQ(content_dir_from_env(), fs::path(" /somewhere/else "));
  env.set("CONTENT_DIR", "");
  EXPECT_EQ(content_dir_from_env(), fs::path(""));
  env.set("CONTENT_DIR", std::nullopt);
  // The default comes back with links and dots resolved, so the expected path has to be made
  // canonical as well.
  EXPECT_EQ(content_dir_from_env(), fs::canonical(kBundled));
}

TEST(SeedSwitches, BundledBooths) {
  ContentFixture f;
  // The ending is .yml on purpose: only profession.yaml makes a booth count, so maler must be
  // answered with no.
  f.write("booths/maler/profession.yml", ContentFixture::profession_yaml("maler"));
  test::EnvGuard env;
  env.set("CONTENT_DIR", f.root().string());
  struct Case {
    std::string slug;
    bool expected;
  };
  // Whitespace around a slug is trimmed, but its case has to match. An empty slug, one that climbs
  // out with "../" and an overlong one are answered with no and raise no error.
  const Case cases[] = {{"tischler", true},  {"  tischler\n", true}, {"maler", false},     {"Tischler", false},
                        {"tisch_ler", false}, {"", false},            {"../tischler", false}, {std::string(81, 'a'), false},
                        {"fehlt", false}};
  for (const auto& c : cases) EXPECT_EQ(is_bundled_booth(c.slug), c.expected) << c.slug;
  // All of them in one go answer the same, each in its place.
  std::vector<std::string_view> slugs;
  // The views point into the strings of cases, which has to stay alive and unchanged while slugs
  // is used.
  for (const auto& c : cases) slugs.push_back(c.slug);
  const std::vector<char> together = bundled_booths(slugs);
  ASSERT_EQ(together.size(), std::size(cases));
  for (std::size_t i = 0; i < together.size(); ++i) EXPECT_EQ(together[i] != 0, cases[i].expected) << cases[i].slug;
  // From the kernel's caches, where every name was just looked up, the same.
  EXPECT_EQ(bundled_booths_cached(slugs), std::optional(together));
  env.set("CONTENT_DIR", (f.root() / "fehlt").string());
  // A content directory that does not exist is a plain no as well. In the batch form a slug given
  // twice gets two answers, so results always line up with the input.
  EXPECT_FALSE(is_bundled_booth("tischler"));
  EXPECT_EQ(bundled_booths({"tischler", "tischler"}), (std::vector<char>{0, 0}));
  EXPECT_EQ(bundled_booths_cached({"tischler"}), std::optional(std::vector<char>{0}));

  // The path is looked up again on every call: a directory put in its place
  // is the one asked, and a file appearing there counts at once.
  env.set("CONTENT_DIR", f.root().string());
  ASSERT_TRUE(is_bundled_booth("tischler"));
  // A sibling of the fixture's directory, so the rename stays on one file system.
  const fs::path moved = f.root().string() + "-before";
  fs::rename(f.root(), moved);
  fs::create_directories(f.root() / "booths/neu");
  // The old tree still exists under its new name. Code that had kept the directory open, or
  // remembered its answer, would still find tischler here.
  EXPECT_FALSE(is_bundled_booth("tischler"));
  // The directory alone is not enough; the booth counts once its profession.yaml is there.
  EXPECT_FALSE(is_bundled_booth("neu"));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next check. It holds nothing but a slug, as only its presence is asked about.
  std::ofstream(f.root() / "booths/neu/profession.yaml") << "slug: neu\n";
  EXPECT_EQ(bundled_booths({"tischler", "neu"}), (std::vector<char>{0, 1}));
  EXPECT_EQ(bundled_booths_cached({"tischler", "neu"}), std::optional(std::vector<char>{0, 1}));
  // The replacement has to go first, because a directory cannot be renamed onto one that is not
  // empty. Moving the original back gives the fixture its own directory again.
  fs::remove_all(f.root());
  fs::rename(moved, f.root());
  EXPECT_TRUE(is_bundled_booth("tischler"));

  // The bundled default is resolved on the disk: the cached check leaves it
  // to the one that may wait.
  env.set("CONTENT_DIR", std::nullopt);
  // An empty optional means the question is still open, unlike the vector holding 0 above, which
  // is a definite no. A caller that gets it has to ask bundled_booths instead.
  EXPECT_EQ(bundled_booths_cached({"tischler"}), std::nullopt);
}

}  // namespace
}  // namespace kw::test
