// Profession store, on both backends: round trips of the record through the
// columns, stored forms that the readers meet, media metadata and deletion.
#include <limits>

#include "db/professions.hpp"
#include "support/scratch_db.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

using domain::profession::BoothMediaKind;
using domain::profession::BoothMediaMeta;
using domain::profession::BoothPlacement;
using domain::profession::DialogChoice;
using domain::profession::DialogNode;
using domain::profession::DialogTree;
using domain::profession::InterestTag;
using domain::profession::Profession;
using domain::profession::ProfessionRiasec;
using domain::profession::ProfessionStats;

// A null pointer becomes an absent value, because building std::string from a null pointer is
// undefined. An empty literal stays a present, empty string, so insert_raw can store NULL and ''
// as two different things.
std::optional<std::string> optional_text(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// Fixture for the store tests that need a database. Tests write either through the store's own
// calls or through insert_raw and plain SQL. The second way puts forms into the columns that
// upsert_profession would not produce, so the readers can be tested apart from the writer.
class DbProfessions : public StoreTest {
 protected:
  // The base set-up has to run first, because the two rows below go through db. A skip or a fatal
  // failure in it ends just that function, so without the check this one would carry on with a
  // database that may not be there.
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The parent rows for the foreign keys on hall_slug and career_world_scene_slug. A profession
    // that names "halle-1" or "werft" would be refused without them.
    sync(db->upsert_hall(HallRow{"halle-1", "Halle 1", 1, 20, ""}));
    sync(db->upsert_career_world(CareerWorldRow{"werft", "1.0.0", "sha", "a.pck", "2024-05-01T10:00:00Z"}));
  }

  // A row of the test's own, its JSON columns as literals.
  void insert_raw(const char* slug, const char* stats, const char* riasec_sqlite, const char* riasec_pg) {
    // The first text is for SQLite and the second for PostgreSQL, where the text parameters need a
    // cast to fit jsonb columns. Columns not listed stay NULL. riasec comes as one literal per
    // backend because some texts that SQLite accepts, such as '' or blanks, are not valid jsonb.
    execute(*db,
            Sql{"INSERT INTO professions (slug, title, description, stats, riasec) VALUES (?1, 'T', 'D', ?2, ?3)",
                "INSERT INTO professions (slug, title, description, stats, riasec) "
                "VALUES ($1, 'T', 'D', $2::jsonb, $3::jsonb)"},
            {text(slug), text(stats), text(optional_text(is_sqlite() ? riasec_sqlite : riasec_pg))});
  }
};
KW_BOTH_BACKENDS(DbProfessions);

// The smallest record the tests use: the optional members stay unset, and a test adds just what it
// is about. Two calls with the same slug give equal records, which lets a test build the written
// and the expected side separately.
Profession bare(std::string slug) {
  Profession p;
  p.slug = std::move(slug);
  p.title = "Maler";
  p.description = "Farbe an die Wand";
  // The repeated Kreativ matters: the list must come back as kreativ, handwerk, kreativ, so a
  // store that removed duplicates or sorted the tags would fail the comparisons.
  p.stats = ProfessionStats{{InterestTag::Kreativ, InterestTag::Handwerk, InterestTag::Kreativ}, 2};
  return p;
}

// Builds a dialog of two nodes: the start "s" leads on to "t", whose one choice has no target and
// so ends the talk. That covers both a set and an absent goto. The text of "s" is the caller's,
// which is how a test tells an old dialog from a new one.
DialogTree dialog_of(std::string slug, std::string text) {
  DialogTree d{std::move(slug), "s", {}};
  d.nodes["s"] = DialogNode{std::move(text), {DialogChoice{"Weiter", "t"}}};
  d.nodes["t"] = DialogNode{"Ende", {DialogChoice{"Tschüss", std::nullopt}}};
  return d;
}

TEST_P(DbProfessions, RecordsRoundTripThroughTheColumns) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Written and read are separate records because a round trip does not return everything
  // unchanged: hashes are dropped and an empty avatar is replaced.
  struct Case {
    const char* name;
    Profession written;
    Profession read;  // what the single read gives back
  };
  // The slugs begin with a- to g- in the order of insertion. The list comes back by slug and is
  // compared with this vector by position, so a new case needs a slug that sorts where it is
  // inserted.
  std::vector<Case> cases;
  cases.push_back({"required members only", bare("a-bare"), bare("a-bare")});
  {
    Profession p = bare("b-full");
    // The members are out of alphabetical order and nested, with a null, a fraction and a
    // non-ASCII letter. Records are compared as JSON values, so a backend may reorder the members
    // but may not lose or change one.
    p.reward = nlohmann::json::parse(R"({"z":[1,2.5,{"y":null,"b":"ä"}],"a":true})");
    p.career_world_scene_slug = "werft";
    p.riasec = ProfessionRiasec{"RIC"};
    p.hall = "halle-1";
    // 0.1f and 1e-7f have no exact binary form. They come back equal only if widening to the
    // double column and narrowing again keeps the float's exact value; rounding to a few decimals
    // on the way would show here.
    p.booth = BoothPlacement{0.1f, -2.75f, 1e-7f, 359.5f, "q", std::nullopt, std::nullopt};
    cases.push_back({"every member", p, p});
  }
  {
    Profession p = bare("c-hashes");
    // The two hashes belong to the image columns, which set_profession_media writes. An upsert
    // must not take them from the record, or a caller could name an image that was not stored.
    p.booth = BoothPlacement{1, 2, 3, 0, "b", "sent-logo", "sent-ad"};
    Profession back = p;
    back.booth->logo_hash.reset();
    back.booth->advertisement_hash.reset();
    cases.push_back({"hashes from a body are not stored", p, back});
  }
  {
    Profession p = bare("d-empty-avatar");
    // A booth of zeros is still a booth and must not be taken for an absent one. The empty avatar
    // id is replaced by "a" on the way back.
    p.booth = BoothPlacement{0, 0, 0, 0, "", std::nullopt, std::nullopt};
    Profession back = p;
    back.booth->avatar_id = "a";
    cases.push_back({"an empty avatar reads back as the default", p, back});
  }
  {
    Profession p = bare("e-extremes");
    // The largest finite floats and infinity all fit into a double, so these must survive without
    // being clamped or turned into NULL.
    p.booth = BoothPlacement{kMax, -kMax, kInf, -0.0f, "r", std::nullopt, std::nullopt};
    cases.push_back({"float extremes", p, p});
  }
  {
    Profession p = bare("f-hall-without-booth");
    p.hall = "halle-1";
    p.reward = nlohmann::json::parse(R"([[],{},"",0])");
    cases.push_back({"hall without booth", p, p});
  }
  {
    Profession p = bare("g-scalar-reward");
    // A reward may be any JSON value, not just an object. 255 is the top of the u8 range that
    // difficulty has; the stored-columns test below shows 300 being refused. The cleared interest
    // list must come back empty rather than missing.
    p.reward = nlohmann::json(-12);
    p.stats.interest.clear();
    p.stats.difficulty = 255;
    cases.push_back({"scalar reward, edge difficulty", p, p});
  }

  // The rows are left in place after each single read, because the list check below needs all of
  // them together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync(db->upsert_profession(c.written));
    EXPECT_EQ(sync(db->get_profession(c.written.slug)), c.read);
  }
  // The list holds the same records, by slug.
  auto all = sync(db->list_professions());
  // Stops the test on a wrong count, since the loop below would otherwise index past the end of a
  // shorter list.
  ASSERT_EQ(all.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(all[i], cases[i].read) << cases[i].name;
}

// Looks at the columns directly instead of through get_profession. If writer and reader agreed on
// a wrong form, a round trip would still pass, but rows stored earlier or read by other SQL would
// not fit.
TEST_P(DbProfessions, StoredFormsOfTheJsonColumnsAndBooth) {
  Profession p = bare("maler");
  p.riasec = ProfessionRiasec{"AR"};
  p.reward = nlohmann::json::parse(R"({"b":1,"a":[true]})");
  p.booth = BoothPlacement{0.1f, 0, 0, 0, "c", std::nullopt, std::nullopt};
  sync(db->upsert_profession(p));
  sync(db->set_profession_dialog("maler", dialog_of("maler", "Hallo")));
  // The table holds one row, so no WHERE is needed, and without parameters the same text serves
  // both backends.
  Result r = query(*db, Sql{"SELECT stats, reward, riasec, dialog, booth_x, booth_avatar_id FROM professions"});
  Row row = r.row(0);
  // SQLite keeps the written text as it is, so the member order shows: stats and reward have
  // sorted names, while the dialog keeps slug, start, nodes. PostgreSQL's jsonb stores a parsed
  // value and prints it its own way, shorter names first and a blank after each colon and comma.
  // That puts "interest" with 8 letters before "difficulty" with 10.
  if (is_sqlite()) {
    EXPECT_EQ(row.json_text("stats"), R"({"difficulty":2,"interest":["kreativ","handwerk","kreativ"]})");
    EXPECT_EQ(row.json_text("reward"), R"({"a":[true],"b":1})");
    EXPECT_EQ(row.json_text("riasec"), R"({"code":"AR"})");
    EXPECT_EQ(row.json_text("dialog"),
              R"({"slug":"maler","start":"s","nodes":{"s":{"text":"Hallo","choices":[{"text":"Weiter","goto":"t"}]},)"
              R"("t":{"text":"Ende","choices":[{"text":"Tschüss","goto":null}]}}})");
  } else {
    EXPECT_EQ(row.json_text("stats"), R"({"interest": ["kreativ", "handwerk", "kreativ"], "difficulty": 2})");
    EXPECT_EQ(row.json_text("riasec"), R"({"code": "AR"})");
  }
  // The double nearest to the float 0.1f, not the double 0.1. Going through the decimal text "0.1"
  // would give 0.1 and fail this comparison.
  EXPECT_EQ(row.real("booth_x"), 0.10000000149011612);
  EXPECT_EQ(row.text("booth_avatar_id"), "c");

  // Without a booth all five columns go back to NULL.
  p.booth.reset();
  // The row already has a booth, so this upsert must overwrite the columns with NULL. If it
  // skipped an absent booth, the old one would reappear on the next read.
  sync(db->upsert_profession(p));
  r = query(*db, Sql{"SELECT booth_x, booth_y, booth_z, booth_rot_y, booth_avatar_id FROM professions"});
  for (std::size_t col = 0; col < 5; ++col) EXPECT_TRUE(r.row(0).is_null(col)) << col;
}

TEST_P(DbProfessions, StoredColumnsAsTheReadersMeetThem) {
  // One stored row and what reading it must give. A non-null error means that the read has to fail
  // and riasec is not looked at; otherwise riasec holds the expected code, or nothing where none
  // is read.
  struct Case {
    const char* name;
    const char* stats;
    const char* riasec_sqlite;  // nullptr: NULL
    const char* riasec_pg;
    std::optional<std::string> riasec;  // the code read, or
    const char* error;                  // the start of the DbError::Json text
  };
  const char* kStats = R"({"interest":["natur"],"difficulty":4})";
  // Where the text is not valid jsonb, as with '' and blanks, PostgreSQL gets NULL instead. The
  // text " null " is not the bare word, so it is parsed and refused for its type. jsonb would drop
  // those blanks and leave a plain null, so PostgreSQL gets the JSON string "null", which fails
  // with the same start of message.
  const Case cases[] = {
      {"riasec NULL", kStats, nullptr, nullptr, std::nullopt, nullptr},
      {"riasec null", kStats, "null", "null", std::nullopt, nullptr},
      {"riasec empty", kStats, "", nullptr, std::nullopt, nullptr},
      {"riasec blanks", kStats, " \t\n", nullptr, std::nullopt, nullptr},
      {"riasec with white space round it", kStats, " {\"code\":\"S\"}\n", R"({"code":"S"})", "S", nullptr},
      {"riasec null with blanks", kStats, " null ", R"("null")", std::nullopt, "invalid type: "},
      {"riasec without code", kStats, "{}", "{}", std::nullopt, "missing field `code`"},
      {"stats members in any order", R"({"difficulty":1,"extra":0,"interest":[]})", nullptr, nullptr, std::nullopt,
       nullptr},
      {"stats with a bad tag", R"({"interest":["Natur"],"difficulty":1})", nullptr, nullptr, std::nullopt,
       "unknown variant `Natur`"},
      {"stats out of range", R"({"interest":[],"difficulty":300})", nullptr, nullptr, std::nullopt,
       "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case inserts the same slug again, which the primary key would refuse while the old row
    // is there. It also keeps the expected list size at one.
    execute(*db, Sql{"DELETE FROM professions"});
    insert_raw("roh", c.stats, c.riasec_sqlite, c.riasec_pg);
    if (c.error) {
      auto e = KW_EXPECT_DB_ERROR(sync(db->get_profession("roh")), DbError::Kind::Json);
      // rfind with start position 0 can match at the very beginning only, so this is a prefix
      // test. The rest of the message is left open and shown on failure.
      EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << e.message();
      // One row that does not convert fails the whole list.
      KW_EXPECT_DB_ERROR(sync(db->list_professions()), DbError::Kind::Json);
    } else {
      auto p = sync(db->get_profession("roh"));
      ASSERT_TRUE(p);
      // Reduces the optional record to its optional code, so that "no riasec" and "a riasec with
      // this code" can be compared with the case in one step.
      EXPECT_EQ(p->riasec ? std::optional(p->riasec->code) : std::nullopt, c.riasec);
      EXPECT_EQ(sync(db->list_professions()).size(), 1u);
    }
  }
}

TEST_P(DbProfessions, DialogHallSceneAndBoothColumnsAsStored) {
  // An empty string is not NULL, so the foreign keys check it too. These parents with an empty
  // slug have to exist before the update below can store '' in both columns.
  execute(*db, Sql{"INSERT INTO halls (slug, title) VALUES ('', 'Ohne Namen')"});
  execute(*db, Sql{"INSERT INTO career_worlds (slug, version, content_hash, file_path, uploaded_at) "
                   "VALUES ('', '1', 'h', 'p', '2024-05-01T10:00:00Z')"});
  insert_raw("roh", R"({"interest":[],"difficulty":1})", nullptr, nullptr);
  // The three empty texts are read differently: an empty hall slug counts as no hall and an empty
  // ad hash as no hash, but an empty scene slug comes back as "".
  execute(*db, Sql{"UPDATE professions SET hall_slug = '', career_world_scene_slug = '', booth_avatar_id = 'k', "
                   "booth_rot_y = 12.5, logo_content_hash = 'lh', ad_content_hash = ''"});
  auto p = sync(db->get_profession("roh"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->hall);
  EXPECT_EQ(p->career_world_scene_slug, "");
  // The avatar id and the rotation are set while x, y and z are NULL. That is enough for a booth,
  // and the missing coordinates read as 0.
  EXPECT_EQ(p->booth, (BoothPlacement{0, 0, 0, 12.5f, "k", "lh", std::nullopt}));
  EXPECT_FALSE(p->dialog);

  // Only x and y: no booth, and the stored logo hash shows nowhere.
  execute(*db, Sql{"UPDATE professions SET booth_avatar_id = NULL, booth_x = 1, booth_y = 2"});
  // booth_rot_y still holds 12.5 from the update before, and booth_z is NULL. Without an avatar id
  // this mix does not make a booth.
  p = sync(db->get_profession("roh"));
  EXPECT_FALSE(p->booth);

  // The backends differ in what a stored null means. In SQLite the text 'null' is an error and
  // only the empty text counts as no dialog; in PostgreSQL a jsonb null counts as none. Malformed
  // text cannot get into a jsonb column, so the failing case there is valid JSON that lacks a
  // member.
  if (is_sqlite()) {
    execute(*db, Sql{"UPDATE professions SET dialog = ''"});
    EXPECT_FALSE(sync(db->get_profession("roh"))->dialog);
    execute(*db, Sql{"UPDATE professions SET dialog = 'null'"});
    KW_EXPECT_DB_ERROR(sync(db->get_profession("roh")), DbError::Kind::Json);
  } else {
    execute(*db, Sql{"UPDATE professions SET dialog = 'null'::jsonb"});
    EXPECT_FALSE(sync(db->get_profession("roh"))->dialog);
    execute(*db, Sql{"UPDATE professions SET dialog = '{\"slug\":\"roh\"}'::jsonb"});
    auto e = KW_EXPECT_DB_ERROR(sync(db->get_profession("roh")), DbError::Kind::Json);
    EXPECT_EQ(e.message(), "missing field `start`");
  }
  // The list never reads the dialog, so a broken one does not disturb it.
  EXPECT_EQ(sync(db->list_professions()).size(), 1u);
}

// Three calls own separate parts of one row: upsert_profession the plain columns,
// set_profession_dialog the dialog, and set_profession_media the image columns. An editor who
// saves a form without dialog or images must not wipe them.
TEST_P(DbProfessions, UpsertKeepsDialogAndImagesAndReplacesTheRest) {
  Profession p = bare("maler");
  p.booth = BoothPlacement{1, 2, 3, 4, "d", std::nullopt, std::nullopt};
  sync(db->upsert_profession(p));
  sync(db->set_profession_dialog("maler", dialog_of("maler", "Hallo")));
  sync(db->set_profession_media("maler", BoothMediaKind::Logo, "lh", "image/png", "media/lh.png"));

  Profession edited = bare("maler");
  edited.title = "Malerin";
  edited.riasec = ProfessionRiasec{"A"};
  edited.booth = BoothPlacement{5, 6, 7, 8, "e", std::nullopt, std::nullopt};
  sync(db->upsert_profession(edited));
  auto back = sync(db->get_profession("maler"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "Malerin");
  EXPECT_EQ(back->riasec, ProfessionRiasec{"A"});
  // The position and avatar come from the second upsert, while "lh" comes from the image columns,
  // which that upsert left alone.
  EXPECT_EQ(back->booth, (BoothPlacement{5, 6, 7, 8, "e", "lh", std::nullopt}));
  EXPECT_EQ(back->dialog, dialog_of("maler", "Hallo"));
  // The list carries the hashes but never the dialog.
  EXPECT_FALSE(sync(db->list_professions()).at(0).dialog);
  EXPECT_EQ(sync(db->list_professions()).at(0).booth, back->booth);

  // A new dialog replaces the old one whole.
  sync(db->set_profession_dialog("maler", dialog_of("maler", "Neu")));
  EXPECT_EQ(sync(db->get_profession("maler"))->dialog, dialog_of("maler", "Neu"));
  // Writes for an unknown slug change nothing and do not fail.
  sync(db->set_profession_dialog("unbekannt", dialog_of("unbekannt", "x")));
  EXPECT_FALSE(sync(db->get_profession("unbekannt")));
}

TEST_P(DbProfessions, UnknownHallOrSceneFailsOnTheForeignKey) {
  Profession p = bare("maler");
  p.hall = "keine-halle";
  auto e = KW_EXPECT_DB_ERROR(sync(db->upsert_profession(p)), DbError::Kind::Sql);
  EXPECT_TRUE(is_foreign_key_violation(e)) << e.debug();
  // With the hall removed, the second failure can come from the scene alone.
  p.hall.reset();
  p.career_world_scene_slug = "keine-welt";
  e = KW_EXPECT_DB_ERROR(sync(db->upsert_profession(p)), DbError::Kind::Sql);
  EXPECT_TRUE(is_foreign_key_violation(e)) << e.debug();
  // Both inserts were refused as a whole, so no partial row is left behind.
  EXPECT_TRUE(sync(db->list_professions()).empty());
}

TEST_P(DbProfessions, SaveWritesRowAndDialogTogether) {
  Profession p = bare("maler");
  p.dialog = dialog_of("maler", "Hallo");
  sync(db->save_profession(p));
  // Compares the whole record including the dialog, so one call must have written both the columns
  // and the dialog.
  EXPECT_EQ(sync(db->get_profession("maler")), p);

  // Without a dialog the stored one stays.
  Profession no_dialog = bare("maler");
  // An absent dialog means "leave it", not "delete it". The changed title shows that the rest of
  // the row was still written.
  no_dialog.title = "Malerin";
  sync(db->save_profession(no_dialog));
  auto back = sync(db->get_profession("maler"));
  EXPECT_EQ(back->title, "Malerin");
  EXPECT_EQ(back->dialog, p.dialog);

  // A dialog write that fails takes the row's new columns with it.
  if (is_sqlite()) {
    // The trigger fires on updates that set the dialog column, and refuses just those whose new
    // text contains "Kaputt". The write of the plain columns therefore passes first and the
    // failure comes at the dialog, which is the moment the test needs.
    script(*db, Sql{"CREATE TRIGGER refuse_dialog BEFORE UPDATE OF dialog ON professions "
                    "WHEN NEW.dialog LIKE '%Kaputt%' BEGIN SELECT RAISE(ABORT, 'refused'); END"});
  } else {
    // PostgreSQL needs a function for the trigger. The cast to text is there because LIKE does not
    // work on jsonb, and RETURN NEW lets other dialog writes through unchanged.
    script(*db, Sql{"CREATE FUNCTION refuse_dialog() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                    "IF NEW.dialog::text LIKE '%Kaputt%' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
                    "CREATE TRIGGER refuse_dialog BEFORE UPDATE OF dialog ON professions "
                    "FOR EACH ROW EXECUTE FUNCTION refuse_dialog()"});
  }
  Profession broken = bare("maler");
  broken.title = "Nie gespeichert";
  broken.dialog = dialog_of("maler", "Kaputt");
  KW_EXPECT_DB_ERROR(sync(db->save_profession(broken)), DbError::Kind::Sql);
  back = sync(db->get_profession("maler"));
  // If the row had been committed before the dialog was tried, the title would now be "Nie
  // gespeichert".
  EXPECT_EQ(back->title, "Malerin");
  EXPECT_EQ(back->dialog, p.dialog);
}

TEST_P(DbProfessions, MediaMetadataPerKind) {
  sync(db->upsert_profession(bare("maler")));
  // A profession without an image and a slug that does not exist give the same answer, so a caller
  // cannot tell the two apart by this call.
  EXPECT_FALSE(sync(db->get_profession_media("maler", BoothMediaKind::Logo)));
  EXPECT_FALSE(sync(db->get_profession_media("unbekannt", BoothMediaKind::Logo)));

  sync(db->set_profession_media("maler", BoothMediaKind::Logo, "aa", "image/png", "media/aa.png"));
  sync(db->set_profession_media("maler", BoothMediaKind::Advertisement, "bb", "image/webp", "media/bb.webp"));
  EXPECT_EQ(sync(db->get_profession_media("maler", BoothMediaKind::Logo)),
            (BoothMediaMeta{"aa", "image/png", "media/aa.png"}));
  EXPECT_EQ(sync(db->get_profession_media("maler", BoothMediaKind::Advertisement)),
            (BoothMediaMeta{"bb", "image/webp", "media/bb.webp"}));
  // Without a booth the hashes show nowhere in the record, but the metadata is there.
  EXPECT_FALSE(sync(db->get_profession("maler"))->booth);

  // Clearing works on one kind. The advertisement has to survive, and the three logo columns must
  // be NULL again rather than empty, as the raw query checks.
  sync(db->clear_profession_media("maler", BoothMediaKind::Logo));
  EXPECT_FALSE(sync(db->get_profession_media("maler", BoothMediaKind::Logo)));
  EXPECT_TRUE(sync(db->get_profession_media("maler", BoothMediaKind::Advertisement)));
  Result r = query(*db, Sql{"SELECT logo_content_hash, logo_content_type, logo_file_path FROM professions"});
  for (std::size_t col = 0; col < 3; ++col) EXPECT_TRUE(r.row(0).is_null(col));

  // One empty column makes the image incomplete.
  execute(*db, Sql{"UPDATE professions SET ad_content_type = ''"});
  EXPECT_FALSE(sync(db->get_profession_media("maler", BoothMediaKind::Advertisement)));
}

// Tests the rule behind get_profession_media without a database: hash, type and path count as an
// image only together. A missing value and an empty one are treated alike.
TEST(MediaRow, MetaOnlyWhenAllThreeAreFilled) {
  using S = std::optional<std::string>;
  auto meta = [](S h, S t, S p) { return MediaRow{std::move(h), std::move(t), std::move(p)}.into_meta(); };
  EXPECT_EQ(meta("h", "t", "p"), (BoothMediaMeta{"h", "t", "p"}));
  EXPECT_FALSE(meta("h", S{}, "p"));
  EXPECT_FALSE(meta("", "t", "p"));
  EXPECT_FALSE(meta("h", "t", ""));
}

TEST(ParseRiasecText, NoneForNullBlankOrTheWordNull) {
  EXPECT_FALSE(parse_riasec_text(std::nullopt));
  // Blank includes the no-break space U+00A0, not just ASCII white space. The word null counts as
  // none only in this exact spelling.
  for (const char* t : {"", " ", "\t\r\n", "\u00a0", "null"}) EXPECT_FALSE(parse_riasec_text(std::string(t))) << t;
  // White space around an object is accepted and the unknown member x is ignored.
  EXPECT_EQ(parse_riasec_text(std::string(R"( {"code":"RIC","x":1} )")), ProfessionRiasec{"RIC"});
  // Texts that are neither blank nor the bare word go to the JSON parser. There " null" is a null
  // where an object is needed, "NULL" is no JSON, "{}" lacks the code, the next has text after the
  // object, and "\xff" is not valid UTF-8.
  for (const char* t : {" null", "null ", "NULL", "{}", R"({"code":"R"} x)", "\xff"}) {
    SCOPED_TRACE(t);
    KW_EXPECT_DB_ERROR(parse_riasec_text(std::string(t)), DbError::Kind::Json);
  }
}

TEST(BoothColumns, WidenedExactlyOrAllNull) {
  const BoothColumns none = booth_columns(std::nullopt);
  // Tests presence, not value: a column that held 0 or an empty text would count as set and fail
  // here.
  EXPECT_FALSE(none.x || none.y || none.z || none.rot_y || none.avatar_id);
  const BoothColumns b = booth_columns(BoothPlacement{0.1f, 1, -2, 3, "", "l", "a"});
  EXPECT_EQ(b.x, 0.10000000149011612);
  EXPECT_EQ(b.rot_y, 3.0);
  // The empty avatar id is kept as it is in the columns; a default such as "a" appears when the
  // row is read.
  EXPECT_EQ(b.avatar_id, "");
}

// The result is the number of rows removed. The slug is compared with case, so "Maler" finds
// nothing, and deleting a second time gives 0 instead of an error. The neighbour "maurer" shows
// that no other row goes along.
TEST_P(DbProfessions, DeleteReportsTheRowsRemoved) {
  sync(db->upsert_profession(bare("maler")));
  sync(db->upsert_profession(bare("maurer")));
  EXPECT_EQ(sync(db->delete_profession("Maler")), 0u);
  EXPECT_EQ(sync(db->delete_profession("maler")), 1u);
  EXPECT_EQ(sync(db->delete_profession("maler")), 0u);
  auto left = sync(db->list_professions());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].slug, "maurer");
}

}  // namespace
}  // namespace kw::test
