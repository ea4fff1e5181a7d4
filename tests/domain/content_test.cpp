// The content directory loaders: one small fixture per fault, exact texts.
#include "domain/content.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "domain/profession.hpp"
#include "support/content_fixture.hpp"

namespace kw::test::domain_content {
using namespace kw::domain;
using namespace kw::domain::content;
namespace {

using Kind = ContentError::Kind;

// Selects what a fault row exercises. The first four values call one loader; Assignments calls two
// loaders and then the check, so a row using it needs files that both loaders accept.
enum class Op { ListBooths, Halls, Professions, Dialogs, Assignments };

// Runs one loader the way seeding does; the assignment check gets what the
// two loaders return.
void run(Op op, const fs::path& dir) {
  // The results are dropped because the rows look at nothing but the error thrown.
  switch (op) {
    case Op::ListBooths: (void)list_booth_dirs(dir); return;
    case Op::Halls: (void)load_halls(dir); return;
    case Op::Professions: (void)load_professions(dir); return;
    case Op::Dialogs: (void)load_dialogs(dir); return;
    // C++ leaves open which of the two arguments is evaluated first. With a fault in both the
    // professions and the halls, either error could come out, so an Assignments row should break
    // nothing except the assignment.
    case Op::Assignments: validate_hall_assignments(load_professions(dir), load_halls(dir)); return;
  }
}

// Fills in the content directory late: the table is built before the fixtures exist, so its texts
// can't hold the real path yet.
std::string with_root(std::string text, const fs::path& root) {
  const std::string marker = "{root}";
  // The search starts again from the front after each replacement. It ends because the inserted
  // path does not itself contain the marker.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker))
    text.replace(at, marker.size(), root.string());
  return text;
}

// One row: `change` damages a fresh fixture, `op` runs on the result, and the error must have this
// kind and text. The untouched fixture loads, so the error comes from the change.
struct FaultCase {
  const char* name;
  // The fixture is passed as const, so `change` can use just its const members; the lambdas' auto&
  // takes on that const type.
  std::function<void(const ContentFixture&)> change;
  Op op;
  Kind kind;
  // When empty, the kind alone is compared. Rows for YAML and schema parsing use this, so they do
  // not pin the parser's wording.
  std::string message;  // "{root}" stands for the content directory
};

TEST(ContentLoading, EachFaultStopsWithItsError) {
  // Two rows link to this place to leave the content directory. Their lambdas capture it by
  // reference, which works because they run inside this test while the string still exists.
  const std::string outside_dir = ::testing::TempDir();
  const FaultCase cases[] = {
      {"no booths directory", [](auto& f) { f.remove("booths"); }, Op::ListBooths, Kind::MissingDir,
       "content directory not found: {root}/booths"},
      {"booths is a file", [](auto& f) { f.remove("booths"); f.write("booths", "x"); }, Op::Professions,
       Kind::MissingDir, "content directory not found: {root}/booths"},
      {"dialogs need booths even without their schema",
       [](auto& f) { f.remove("booths"); f.remove("dialog_schema.json"); }, Op::Dialogs, Kind::MissingDir,
       "content directory not found: {root}/booths"},
      {"profession slug differs from its directory",
       [](auto& f) { f.write("booths/tischler/profession.yaml", ContentFixture::profession_yaml("schreiner")); },
       Op::Professions, Kind::SlugMismatch,
       "slug `schreiner` does not match booth directory `tischler` in {root}/booths/tischler/profession.yaml"},
      {"hall slug differs from its stem",
       [](auto& f) { f.write("halls/werkhalle.yaml", "slug: lager\ntitle: T\nfloor: 0\nmax_booths: 1\n"); },
       Op::Halls, Kind::SlugMismatch,
       "slug `lager` does not match booth directory `werkhalle` in {root}/halls/werkhalle.yaml"},
      {"first schema violation only",
       [](auto& f) {
         // This schema is broken in three ways by the file below: description is missing, title is
         // a number and stats is not an object. Just the missing member may be reported.
         f.write("schema.json",
                 R"({"type": "object", "required": ["slug", "title", "description", "stats"],
                     "properties": {"title": {"type": "string"}, "stats": {"type": "object"}}})");
         f.write("booths/tischler/profession.yaml", "slug: tischler\ntitle: 5\nstats: 1\n");
       },
       Op::Professions, Kind::SchemaValidation,
       "schema validation failed for {root}/booths/tischler/profession.yaml: /: \"description\" is a required "
       "property"},
      {"two hall files differing only in yaml and yml",
       [](auto& f) { f.write("halls/werkhalle.yml", "slug: werkhalle\ntitle: W\nfloor: 1\nmax_booths: 1\n"); },
       Op::Halls, Kind::SchemaValidation,
       "schema validation failed for {root}/halls/werkhalle.yml: duplicate hall slug `werkhalle`"},
      {"dangling goto: the smallest node id is reported",
       [](auto& f) {
         // Node b comes first in the file and has a bad target too, yet a is reported, so the
         // order is that of the ids. Within a, the choice without goto is passed over and
         // `fehlt-a` is named before `z`, so choices go in file order.
         f.write("booths/tischler/dialog.yaml",
                 "slug: tischler\nstart: b\nnodes:\n  b:\n    text: B\n    choices: [{text: x, goto: fehlt-b}]\n"
                 "  a:\n    text: A\n    choices: [{text: ok}, {text: x, goto: fehlt-a}, {text: y, goto: z}]\n");
       },
       Op::Dialogs, Kind::SchemaValidation,
       "schema validation failed for {root}/booths/tischler/dialog.yaml: node `a` choice goto `fehlt-a` not found"},
      {"start node missing",
       [](auto& f) { f.write("booths/tischler/dialog.yaml", "slug: tischler\nstart: anfang\nnodes: {}\n"); },
       Op::Dialogs, Kind::SchemaValidation,
       "schema validation failed for {root}/booths/tischler/dialog.yaml: start node `anfang` missing from nodes"},
      {"dialog of another booth",
       [](auto& f) { f.write("booths/tischler/dialog.yaml", ContentFixture::dialog_yaml("maler")); }, Op::Dialogs,
       Kind::SlugMismatch,
       "slug `maler` does not match booth directory `tischler` in {root}/booths/tischler/dialog.yaml"},
      {"over-full hall",
       [](auto& f) {
         // The fixture's tischler already stands in werkhalle. The added maler makes two booths
         // against a capacity of 1.
         f.write("halls/werkhalle.yaml", "slug: werkhalle\ntitle: W\nfloor: 0\nmax_booths: 1\n");
         f.booth("maler");
       },
       Op::Assignments, Kind::HallOverCapacity, "hall `werkhalle` has 2 booths but max_booths is 1"},
      {"a hall of capacity 0 takes no booth",
       [](auto& f) { f.write("halls/werkhalle.yaml", "slug: werkhalle\ntitle: W\nfloor: 0\nmax_booths: 0\n"); },
       Op::Assignments, Kind::HallOverCapacity, "hall `werkhalle` has 1 booths but max_booths is 0"},
      {"booth without hall",
       [](auto& f) {
         // An empty hall argument gives a profession with neither hall nor booth. The appended
         // line then adds the booth alone, which is the combination the check refuses.
         f.write("booths/tischler/profession.yaml",
                 ContentFixture::profession_yaml("tischler", "") + "booth: {}\n");
       },
       Op::Assignments, Kind::BoothWithoutHall, "profession `tischler` has a booth but no hall"},
      {"unknown hall", [](auto& f) { f.booth("maler", "keller"); }, Op::Assignments, Kind::UnknownHall,
       "profession `maler` references unknown hall `keller`"},
      {"catalogue profession with a booth",
       [](auto& f) { f.write("catalog/koch.yaml", ContentFixture::profession_yaml("koch")); }, Op::Professions,
       Kind::SchemaValidation,
       "schema validation failed for {root}/catalog/koch.yaml: catalog professions must omit booth (Hub booths "
       "live under booths/)"},
      {"catalogue profession that also has a booth",
       [](auto& f) { f.write("catalog/tischler.yaml", ContentFixture::profession_yaml("tischler", "")); },
       Op::Professions, Kind::SchemaValidation,
       "schema validation failed for {root}/catalog/tischler.yaml: duplicate profession slug `tischler`"},
      {"YAML: no stays text, and a hall floor must be a number",
       [](auto& f) { f.write("halls/werkhalle.yaml", "slug: werkhalle\ntitle: W\nfloor: no\nmax_booths: 1\n"); },
       Op::Halls, Kind::SchemaValidation,
       "schema validation failed for {root}/halls/werkhalle.yaml: /floor: \"no\" is not of type \"integer\""},
      {"YAML: no stays text without a hall schema too",
       [](auto& f) {
         // Without the schema, the same `no` gets as far as decoding. The error kind changes from
         // SchemaValidation to Decode, but the value is still the text "no" and not false.
         f.remove("hall_schema.json");
         f.write("halls/werkhalle.yaml", "slug: werkhalle\ntitle: W\nfloor: no\nmax_booths: 1\n");
       },
       Op::Halls, Kind::Decode,
       "failed to decode profession at {root}/halls/werkhalle.yaml: invalid type: string \"no\", expected i32"},
      {"YAML: 1.0 is a float, not a difficulty",
       [](auto& f) {
         // The file passes the schema, so it is the decoder that insists on an integer here.
         f.write("booths/tischler/profession.yaml",
                 "slug: tischler\ntitle: T\ndescription: D\nstats: {interest: [natur], difficulty: 1.0}\n");
       },
       Op::Professions, Kind::Decode,
       "failed to decode profession at {root}/booths/tischler/profession.yaml: invalid type: floating point "
       "`1.0`, expected u8"},
      {"YAML: a key given twice",
       [](auto& f) {
         // The generated YAML already has a title, so the appended line repeats the key. The
         // parser refuses this instead of letting the later value win.
         f.write("booths/tischler/profession.yaml", ContentFixture::profession_yaml("tischler") + "title: Zwei\n");
       },
       Op::Professions, Kind::YamlParse, ""},
      {"no profession file", [](auto& f) { f.remove("booths/tischler/profession.yaml"); }, Op::Professions,
       Kind::MissingProfession, "booth `tischler` missing profession.yaml at {root}/booths/tischler/profession.yaml"},
      {"a directory where the profession file should be",
       [](auto& f) {
         // The file has to go first, since a directory of the same name takes its place. A booth's
         // profession.yaml that is a directory counts as missing, whereas a directory named like a
         // hall file gives a read error.
         f.remove("booths/tischler/profession.yaml");
         std::filesystem::create_directories(f.path("booths/tischler/profession.yaml"));
       },
       Op::Professions, Kind::MissingProfession,
       "booth `tischler` missing profession.yaml at {root}/booths/tischler/profession.yaml"},
      {"no profession schema", [](auto& f) { f.remove("schema.json"); }, Op::Professions, Kind::SchemaIo,
       "failed to read schema at {root}/schema.json: No such file or directory"},
      {"a key given twice in a schema",
       [](auto& f) { f.write("schema.json", R"({"type": "object", "type": "string"})"); }, Op::Professions,
       Kind::SchemaParse, ""},
      {"a schema that is not JSON", [](auto& f) { f.write("schema.json", "{type: object}"); }, Op::Professions,
       Kind::SchemaParse, ""},
      {"a schema that breaks the rules of 2020-12", [](auto& f) { f.write("schema.json", R"({"type": 5})"); },
       Op::Professions, Kind::SchemaCompile, ""},
      {"an unreadable hall schema counts once halls exist",
       [](auto& f) { f.write("hall_schema.json", "["); }, Op::Halls, Kind::SchemaParse, ""},
      {"a hall file that is not UTF-8",
       [](auto& f) { f.write("halls/werkhalle.yaml", "slug: werkhalle\ntitle: \xff\n"); }, Op::Halls,
       Kind::ProfessionIo,
       "failed to read profession file {root}/halls/werkhalle.yaml: stream did not contain valid UTF-8"},
      {"a directory named like a hall file",
       [](auto& f) { std::filesystem::create_directories(f.path("halls/keller.yml")); }, Op::Halls,
       Kind::ProfessionIo, "failed to read profession file {root}/halls/keller.yml: Is a directory"},
      {"a profession file linked out of the directory",
       [&](auto& f) {
         // The target is a valid profession for this very booth, so its location is the one thing
         // left to refuse. The temporary stream closes at the end of the statement, so the text is
         // on disk before the loader runs.
         std::ofstream(outside_dir + "/outside.yaml") << ContentFixture::profession_yaml("tischler");
         f.link("booths/tischler/profession.yaml", outside_dir + "/outside.yaml");
       },
       Op::Professions, Kind::ProfessionIo,
       "failed to read profession file {root}/booths/tischler/profession.yaml: path leads outside the content "
       "directory: Invalid cross-device link"},
      {"a relative link climbing out",
       [](auto& f) {
         // The link sits in halls/, so its two steps up lead to the parent of the content
         // directory, which is where this line puts the file. The hall itself is valid; the way to
         // it is what gets refused.
         f.write("../climb.yaml", "slug: werkhalle\ntitle: W\nfloor: 0\nmax_booths: 1\n");
         f.link("halls/werkhalle.yaml", "../../climb.yaml");
       },
       Op::Halls, Kind::ProfessionIo,
       "failed to read profession file {root}/halls/werkhalle.yaml: path leads outside the content directory: "
       "Invalid cross-device link"},
      {"a booth directory linked out of the directory",
       [&](auto& f) { f.link("booths/fremd", outside_dir); }, Op::ListBooths, Kind::ListDir,
       "failed to list booths in {root}/booths: fremd: path leads outside the content directory: Invalid "
       "cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so the files one row removes or breaks are back for the next.
    ContentFixture f;
    c.change(f);
    try {
      run(c.op, f.root());
      // Records the failure without leaving the test, so the remaining rows still run. An
      // exception of another type is not caught below and would end the whole table.
      ADD_FAILURE() << "no error";
    } catch (const ContentError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.debug();
      // Rows without a text stop at the kind.
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), with_root(c.message, f.root()));
      }
    }
  }
}

// Checks the parts of a parse error against each other, so no parser wording has to be written
// down here: the message must be the path's prefix followed by the single cause.
TEST(ContentLoading, WrappedErrorsKeepTheirTextAsCause) {
  ContentFixture f;
  f.write("booths/tischler/profession.yaml", "slug: tischler\nslug: zwei\n");
  try {
    (void)load_professions(f.root());
    FAIL();
  } catch (const ContentError& e) {
    ASSERT_EQ(e.kind(), Kind::YamlParse);
    // An assertion, because the next check reads the first cause and must not run on an empty
    // list.
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.message(), "failed to parse YAML at " + f.path("booths/tischler/profession.yaml").string() +
                               ": " + e.causes()[0]);
    // Just the start is compared; what follows depends on the path and on the parser's text.
    EXPECT_TRUE(e.debug().starts_with("YamlParse { path: ")) << e.debug();
  }
}

// A plain file and a directory with a leading dot are left out of the list. The rest is sorted by
// name, whatever the order of creation.
TEST(ContentLoading, BoothDirectoriesFollowTheLayoutRules) {
  ContentFixture f;
  f.write("booths/notiz.txt", "kein Stand");
  f.booth(".versteckt");
  f.booth("bäcker");
  f.booth("a-maler");
  // A link inside the tree is followed.
  f.booth("echt");
  // The target is relative to booths/, so it names the neighbouring directory. The booth appears
  // under the link's own name, which gives both `echt` and `zweig`.
  f.link("booths/zweig", "echt");
  auto booths = list_booth_dirs(f.root());
  std::vector<std::string> slugs;
  for (auto& b : booths) slugs.push_back(b.slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"a-maler", "bäcker", "echt", "tischler", "zweig"}));
  // Index 3 is tischler in the order checked above.
  EXPECT_EQ(booths[3].path, f.root() / "booths" / "tischler");
  EXPECT_EQ(booths[3].logo_path(), f.root() / "booths/tischler/logo.png");
  EXPECT_EQ(booths[3].career_world_pck_path(), f.root() / "booths/tischler/career-world.pck");
}

// Covers the choice between the two extensions together with links that stay inside the content
// directory.
TEST(ContentLoading, YamlBeatsYmlAndLinksInsideAreFollowed) {
  ContentFixture f;
  // Broken on purpose: if this file were read beside the fixture's profession.yaml, loading would
  // throw.
  f.write("booths/tischler/profession.yml", "kaputt: [");
  f.write("geteilt/maler.yaml", ContentFixture::profession_yaml("maler"));
  // This booth has a dialog with the short extension alone, so .yml is read when there is no
  // .yaml.
  f.write("booths/maler/dialog.yml", ContentFixture::dialog_yaml("maler"));
  // Seen from booths/maler, two steps up is the content directory itself, so the target stays
  // inside and is accepted. Compare the climbing link in the fault table, which goes one level
  // further.
  f.link("booths/maler/profession.yaml", "../../geteilt/maler.yaml");
  auto professions = load_professions(f.root());
  ASSERT_EQ(professions.size(), 2u);
  EXPECT_EQ(professions[0].slug, "maler");
  ASSERT_TRUE(professions[0].booth);
  // These values come from the fixture's YAML and show that the linked file was decoded in full,
  // not merely listed.
  EXPECT_EQ(professions[0].booth->avatar_id, "c");
  EXPECT_FLOAT_EQ(professions[0].booth->x, 1.5f);
  auto dialogs = load_dialogs(f.root());
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].slug, "maler");
  // The YAML key is goto, a reserved word in C++, hence the member name go_to. Dialogs are ordered
  // by slug, so index 1 is the fixture's tischler.
  EXPECT_EQ(dialogs[1].nodes.at("hallo").choices[0].go_to, "ende");
}

// Floors compare as signed numbers, so -1 comes first. Halls a and b share floor 1 and are told
// apart by slug, although b is written before a.
TEST(ContentLoading, HallsComeByFloorThenSlug) {
  ContentFixture f;
  f.write("halls/c.yaml", "slug: c\ntitle: C\nfloor: 2\nmax_booths: 1\n");
  f.write("halls/b.yml", "slug: b\ntitle: B\nfloor: 1\nmax_booths: 1\ndescription: Zweiter Stock\n");
  f.write("halls/a.yaml", "slug: a\ntitle: A\nfloor: 1\nmax_booths: 1\n");
  f.write("halls/keller.yaml", "slug: keller\ntitle: K\nfloor: -1\nmax_booths: 1\n");
  // The extension must be lower case. This file and the text file below hold broken YAML, so
  // reading either would throw instead of just adding a hall.
  f.write("halls/gross.YAML", "kaputt: [");
  f.write("halls/notiz.txt", "kaputt: [");
  auto halls = load_halls(f.root());
  std::vector<std::string> order;
  for (auto& h : halls) order.push_back(h.slug);
  // The fixture's own werkhalle takes the second place. An assertion, because the checks below
  // rely on these positions.
  ASSERT_EQ(order, (std::vector<std::string>{"keller", "werkhalle", "a", "b", "c"}));
  // A hall without a description gets the empty text.
  EXPECT_EQ(halls[2].description, "");
  EXPECT_EQ(halls[3].description, "Zweiter Stock");
}

// An absent part gives an empty list, not an error. The broken files planted here would make
// loading fail if they were opened: the fault table shows the same "[" stopping the loader as soon
// as a hall exists.
TEST(ContentLoading, OptionalPartsMayBeMissing) {
  ContentFixture f;
  f.remove("halls");
  f.write("hall_schema.json", "[");  // not looked at without halls
  EXPECT_TRUE(load_halls(f.root()).empty());
  f.remove("dialog_schema.json");
  f.write("booths/tischler/dialog.yaml", "kaputt: [");  // not read without a dialog schema
  EXPECT_TRUE(load_dialogs(f.root()).empty());
}

// The hall file allows 80 booths, but the limit in force is the smaller of that number and 50. So
// 50 booths pass, 51 fail, and the message gives 50 and not the 80 from the file.
TEST(ContentLoading, HallCapacityIsAtMostFifty) {
  for (int booths : {50, 51}) {
    SCOPED_TRACE(booths);
    ContentFixture f;
    f.write("halls/werkhalle.yaml", "slug: werkhalle\ntitle: W\nfloor: 0\nmax_booths: 80\n");
    // Starts at 1 because the fixture's tischler already fills one place: for 51 booths the loop
    // adds b1 to b50.
    for (int i = 1; i < booths; ++i) f.write("booths/b" + std::to_string(i) + "/profession.yaml",
                                             ContentFixture::profession_yaml("b" + std::to_string(i)));
    auto professions = load_professions(f.root());
    auto halls = load_halls(f.root());
    if (booths == 50) {
      EXPECT_NO_THROW(validate_hall_assignments(professions, halls));
    } else {
      try {
        validate_hall_assignments(professions, halls);
        ADD_FAILURE();
      } catch (const ContentError& e) {
        EXPECT_EQ(e.message(), "hall `werkhalle` has 51 booths but max_booths is 50");
      }
    }
  }
}

// Shows that the schema files in the content directory are applied. The untouched fixture passes
// its profession schema, then a hall stripped to its slug fails the hall schema.
TEST(ContentLoading, TheDirectorysSchemasDecide) {
  ContentFixture f;
  auto professions = load_professions(f.root());
  ASSERT_EQ(professions.size(), 1u);
  EXPECT_EQ(professions[0].slug, "tischler");
  f.write("halls/werkhalle.yaml", "slug: werkhalle\n");
  try {
    (void)load_halls(f.root());
    ADD_FAILURE() << "a hall with only its slug passed the hall schema";
  } catch (const ContentError& e) {
    // The kind tells that the schema refused the hall, before decoding could miss the same
    // members.
    EXPECT_EQ(e.kind(), Kind::SchemaValidation);
    EXPECT_EQ(e.message(), with_root("schema validation failed for {root}/halls/werkhalle.yaml: /: \"title\" is a "
                                      "required property",
                                      f.root()));
  }
}

}  // namespace
}  // namespace kw::test::domain_content
