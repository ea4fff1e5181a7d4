// The profession catalogue and booth image routes, served in-process through
// the real route table (group limits, pre-check, wrong-method answers) over a
// scratch database, a scratch content store and a scratch content directory;
// the wire cases (streaming, bodies left unread) over a loopback server.
#include "api/professions.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "content_store/store.hpp"
#include "support/api_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/in_process_server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test::api_professions {
using namespace kw::api;
using namespace kw::api::professions;
namespace {

// Texts as the client sees them, compared in full. kNotFound is a start to which a test adds the
// slug. kPupilAdmin and kNotAdmin share the status 401 with kNoToken, so the text is what tells
// the three refusals apart.
constexpr const char* kNotFound = "Diesen Beruf gibt es nicht: ";
constexpr const char* kNoMedia = "Zu diesem Beruf ist kein Bild hinterlegt.";
constexpr const char* kBadKind = "Medienart muss \u201elogo\u201c oder \u201eadvertisement\u201c sein.";
constexpr const char* kPupilAdmin = "Dieser Bereich ist nur f\u00fcr angemeldete Admins.";
constexpr const char* kNotAdmin = "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.";
constexpr const char* kNoToken = "missing Authorization bearer token";
constexpr const char* kServerError = "Auf dem Server ist ein Fehler aufgetreten. Bitte sp\u00e4ter erneut versuchen.";
constexpr const char* kTooMany = "Zu viele Standbilder. Bitte in ein paar Minuten erneut versuchen.";

// The eight bytes of the PNG signature followed by plain text. An upload goes by the signature, so
// this is taken for a PNG although no decoder could show it.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "the rest of a picture";

// A multipart body of the given parts (name, declared type or empty, bytes).
struct Part {
  std::string name;
  std::string type;
  std::string bytes;
};
constexpr const char* kBoundary = "grenze42";
const std::string kMultipart = std::string("multipart/form-data; boundary=") + kBoundary;
// Writes the parts in the multipart format: each opens with the boundary, then come its headers, a
// blank line and its bytes, and the boundary with two more dashes closes the body. A part without
// a type gets no Content-Type line at all. With no parts, the closing line --grenze42-- is the
// whole body.
std::string form(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
           "\"; filename=\"x\"\r\n";
    if (!p.type.empty()) out += "Content-Type: " + p.type + "\r\n";
    out += "\r\n" + p.bytes + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

// A valid body; `extra` goes in after the required members.
std::string body(std::string slug = "maler", std::string extra = "") {
  // The extra text is pasted in before the closing brace, so it has to start with a comma, as in
  // ,"hall":"halle-1". Without it the body has neither booth nor hall.
  return R"({"slug":")" + slug +
         R"(","title":"Maler","description":"Farbe","stats":{"interest":["kreativ"],"difficulty":2})" + extra + "}";
}

// Gives the routes a content store and a content directory under one scratch directory, plus a
// hall, a career world and an admin session. put and upload send changes with the headers of the
// caller under test; get_raw and file_bytes go past the usual Answer to look at a streamed file;
// media_files counts what the store holds on disk, whatever the rows say.
class ProfessionsApi : public test::ApiTest {
 protected:
  void SetUp() override {
    test::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_root = (dir.path() / "store").string();
    content_dir = (dir.path() / "content").string();
    // "maler" has a booth directory with its profession file; "maurer" only
    // a directory, which is not enough.
    std::filesystem::create_directories(content_dir + "/booths/maler");
    std::filesystem::create_directories(content_dir + "/booths/maurer");
    std::ofstream(content_dir + "/booths/maler/profession.yaml") << "slug: maler\n";
    env.set("CONTENT_DIR", content_dir);
    state.store = sync(content_store::ContentStore::with_root(store_root));
    // Comes after CONTENT_DIR and the store are set, so that the service is built with them.
    rebuild_service();

    // The valid bodies refer to these two: a booth needs an existing hall, and a scene slug an
    // existing career world.
    sync(db->upsert_hall(db::HallRow{"halle-1", "Halle 1", 1, 20, ""}));
    sync(db->upsert_career_world(db::CareerWorldRow{"werft", "1.0.0", "sha", "a.pck", "2024-05-01T10:00:00Z"}));
    admin = bearer(staff_session(add_account("chefin", {"admin"}), "chefin", "admin"));
  }

  // The slug goes into the path as written, so a caller can pass %20 to send a blank.
  Answer put(std::string slug, std::string json, HeaderList headers) {
    return put_json("/api/admin/professions/" + slug, std::move(json), std::move(headers));
  }
  Answer upload(std::string target, std::string multipart_body, HeaderList headers) {
    headers.emplace_back("content-type", kMultipart);
    return call("PUT", std::move(target), std::move(headers), std::move(multipart_body));
  }
  // Returns the response itself, whose body for an image is still an open file with an offset and
  // a length, not bytes already read.
  http::Response get_raw(std::string target) {
    return sync(service->handle(http::Request::make("GET", std::move(target))));
  }
  // The bytes a file answer would stream.
  static std::string file_bytes(const http::Response& res) {
    const auto* f = std::get_if<http::FileBody>(&res.body);
    if (!f) return "<not a file>";
    std::string out(f->length, '\0');
    // pread reads at the given offset and does not depend on the file position. A failed read
    // gives an empty string and a short one is cut to what came, so either shows as a mismatch
    // with the expected bytes.
    const ssize_t n = ::pread(f->file->fd(), out.data(), out.size(), static_cast<off_t>(f->offset));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }
  std::size_t media_files() const {
    std::size_t n = 0;
    // directory_iterator throws if the media directory does not exist, so the store must have made
    // it by now. Subdirectories are not counted.
    for (const auto& e : std::filesystem::directory_iterator(store_root + "/media")) n += e.is_regular_file();
    return n;
  }

  test::LogCapture logs;
  test::TempDir dir;
  test::EnvGuard env;
  std::string store_root;
  std::string content_dir;
  HeaderList admin;
};
KW_BOTH_BACKENDS(ProfessionsApi);

TEST_P(ProfessionsApi, EachRouteForAnonymousPupilTeacherAndAdmin) {
  const HeaderList anonymous;
  const HeaderList pupil = bearer(pupil_session());
  const HeaderList teacher = bearer(staff_session(add_account("lehrer", {"teacher"}), "lehrer", "teacher"));
  const HeaderList* const everyone[] = {&anonymous, &pupil, &teacher, &admin};
  // The public routes answer everyone alike.
  for (const HeaderList* who : everyone) {
    // With an empty catalogue the list is an empty array and the single read a 404. The image of
    // an unknown profession is refused with the same text as a missing image, not with the one
    // that names the slug.
    Answer list = call("GET", "/api/professions", *who);
    EXPECT_EQ(list.status, 200u);
    EXPECT_EQ(list.content_type, "application/json");
    EXPECT_EQ(list.body, "[]");
    Answer one = call("GET", "/api/professions/maler", *who);
    EXPECT_EQ(one.status, 404u);
    EXPECT_EQ(one.error(), std::string(kNotFound) + "maler");
    Answer image = call("GET", "/api/professions/maler/media/logo", *who);
    EXPECT_EQ(image.status, 404u);
    EXPECT_EQ(image.error(), kNoMedia);
  }
  ASSERT_EQ(put("maler", body(), admin).status, 200u);
  ASSERT_EQ(upload("/api/admin/professions/maler/media/logo", form({{"file", "", kPng}}), admin).status, 200u);
  for (const HeaderList* who : everyone) {
    EXPECT_EQ(call("GET", "/api/professions", *who).json().size(), 1u);
    EXPECT_EQ(call("GET", "/api/professions/maler", *who).status, 200u);
    EXPECT_EQ(call("GET", "/api/professions/maler/media/logo", *who).status, 200u);
  }
  // The admin routes, in an order that leaves each one something to act on.
  struct Route {
    const char* method;
    std::string target;
    bool multipart;
  };
  const Route routes[] = {
      {"PUT", "/api/admin/professions/maler", false},
      {"PUT", "/api/admin/professions/maler/media/advertisement", true},
      {"DELETE", "/api/admin/professions/maler/media/advertisement", false},
      {"DELETE", "/api/admin/professions/maler", false},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    // Sends the current route with one caller's headers. They are taken by value, since they are
    // moved on into the request and the caller's own set is needed again for the next route.
    auto send = [&](HeaderList h) {
      if (r.multipart) return upload(r.target, form({{"file", "", kPng}}), std::move(h));
      if (std::string(r.method) == "PUT") return put_json(r.target, body(), std::move(h));
      return call(r.method, r.target, std::move(h));
    };
    // The three refused callers go first and the admin last. The refusals must leave the
    // profession and its image alone, so that each admin call still finds what it acts on.
    Answer a = send(anonymous);
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.error(), kNoToken);
    a = send(pupil);
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.error(), kPupilAdmin);
    a = send(teacher);
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.error(), kNotAdmin);
    a = send(admin);
    EXPECT_EQ(a.status, 200u) << a.body;
  }
  EXPECT_EQ(call("GET", "/api/professions").body, "[]");
}

TEST_P(ProfessionsApi, UpsertRulesInTheirOrderWithTheirTexts) {
  // Each case also breaks rules further down the chain, so a check that ran
  // out of order would show its own text.
  struct Case {
    std::string slug;
    std::string body;
    std::string error;
  };
  const std::string booth = R"(,"booth":{"avatar_id":"b"},"hall":"halle-1")";
  // Some rows lie right at a border. The path %20 decodes to a blank and equals the slug in the
  // body, so the missing slug is what is refused. Difficulty 5 passes and the missing interest tag
  // comes next; 0 and 6 do not pass. The letter s is the first one past r. A hall name is trimmed
  // before the lookup, so " nirgends " is reported without its blanks, but its case counts:
  // Halle-1 is not halle-1. Without a booth the hall is not looked up and the career world is
  // refused.
  const Case cases[] = {
      {"%20", R"({"slug":" ","title":"","description":"","stats":{"interest":[],"difficulty":0}})",
       "slug is required"},
      {"maler", R"({"slug":"Maurer","title":"","description":"","stats":{"interest":[],"difficulty":0}})",
       "path slug must match body slug"},
      {"Maler", R"({"slug":"Maler","title":"","description":"","stats":{"interest":[],"difficulty":0}})",
       "slug must be lowercase kebab-case"},
      {"a--b", body("a--b"), "slug must be lowercase kebab-case"},
      {"maler", R"({"slug":"maler","title":" ","description":"x","stats":{"interest":[],"difficulty":0}})",
       "title and description are required"},
      {"maler", R"({"slug":"maler","title":"x","description":"\u3000","stats":{"interest":[],"difficulty":9}})",
       "title and description are required"},
      {"maler", R"({"slug":"maler","title":"x","description":"y","stats":{"interest":[],"difficulty":0}})",
       "difficulty must be between 1 and 5"},
      {"maler", R"({"slug":"maler","title":"x","description":"y","stats":{"interest":[],"difficulty":6}})",
       "difficulty must be between 1 and 5"},
      {"maler", R"({"slug":"maler","title":"x","description":"y","stats":{"interest":[],"difficulty":5}})" ,
       "at least one interest tag is required"},
      {"maler", body("maler", R"(,"booth":{"avatar_id":"s"},"hall":"nirgends","career_world_scene_slug":"x")"),
       "booth.avatar_id must be a letter a\u2013r"},
      {"maler", body("maler", R"(,"booth":{"avatar_id":"ab"})"), "booth.avatar_id must be a letter a\u2013r"},
      {"maler", body("maler", R"(,"booth":{"avatar_id":" "})"), "booth.avatar_id must be a letter a\u2013r"},
      {"maler", body("maler", R"(,"booth":{"avatar_id":"\u00e4"})"), "booth.avatar_id must be a letter a\u2013r"},
      {"maler", body("maler", R"(,"booth":{},"hall":" \t","career_world_scene_slug":"x")"),
       "hall is required when booth is set"},
      {"maler", body("maler", R"(,"booth":{})"), "hall is required when booth is set"},
      {"maler", body("maler", R"(,"booth":{},"hall":" nirgends ","career_world_scene_slug":"x")"),
       "hall `nirgends` does not exist"},
      {"maler", body("maler", R"(,"booth":{},"hall":"Halle-1")"), "hall `Halle-1` does not exist"},
      {"maler", body("maler", booth + R"(,"career_world_scene_slug":" keine ","dialog":{"slug":"x","start":"s","nodes":{}})"),
       "career world `keine` does not exist \u2014 upload it first"},
      {"maler", body("maler", R"(,"hall":"nirgends","career_world_scene_slug":"keine")"),
       "career world `keine` does not exist \u2014 upload it first"},
      {"maler", body("maler", booth + R"(,"dialog":{"slug":"x","start":"s","nodes":{}})"),
       "dialog.slug must match profession slug"},
      {"maler", body("maler", R"(,"dialog":{"slug":"maler","start":"s","nodes":{"s":{"text":"x","choices":[]}}})"),
       "dialog node `s` must have 1\u20138 choices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = put(c.slug, c.body, admin);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.error(), c.error);
  }
  // Nothing was stored by any of them.
  EXPECT_EQ(call("GET", "/api/professions").body, "[]");
}

TEST_P(ProfessionsApi, UpsertNormalizesAndAnswersLikeTheSingleRead) {
  // Blanks, a capital and members that the server sets itself are sent here to see what becomes of
  // them: " C " is stored as c, the sent logo_hash disappears, and from_content turns to true
  // because the profession file is there. The slug inside the dialog is compared trimmed but kept
  // with its blanks.
  const std::string sent = body(
      " maler ",
      R"(,"booth":{"x":0.1,"avatar_id":" C ","logo_hash":"sent"},"hall":" halle-1 ","career_world_scene_slug":" werft ",)"
      R"("riasec":{"code":"AR"},"reward":{"b":1,"a":2},"from_content":false,)"
      R"("dialog":{"slug":" maler ","start":"s","nodes":{"s":{"text":"Hallo","choices":[{"text":"Ok"}]}}})");
  // The path decodes to a slug with a leading blank and the body has one on both sides; both are
  // trimmed before they are compared, and the trimmed slug is stored.
  Answer a = put("%20maler", sent, admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  // The 0.1 comes back below as 0.10000000149011612: a 32-bit float holds the nearest value it
  // can, and printing that as a double shows the difference.
  EXPECT_EQ(a.content_type, "application/json");
  // The JSON-value writer: members in ascending order, the float widened.
  EXPECT_EQ(a.body,
            R"({"booth":{"avatar_id":"c","rot_y":0.0,"x":0.10000000149011612,"y":0.0,"z":0.0},)"
            R"("career_world_scene_slug":"werft","description":"Farbe","dialog":{"nodes":{"s":{"choices":[{"goto":null,)"
            R"("text":"Ok"}],"text":"Hallo"}},"slug":" maler ","start":"s"},"from_content":true,"hall":"halle-1",)"
            R"("reward":{"a":2,"b":1},"riasec":{"code":"AR"},"slug":"maler","stats":{"difficulty":2,)"
            R"("interest":["kreativ"]},"title":"Maler"})");
  EXPECT_EQ(call("GET", "/api/professions/maler").body, a.body);

  // Without a dialog the stored one stays; a hall without a booth is dropped;
  // a scene of blanks is absent.
  a = put("maler", body("maler", R"(,"hall":"halle-1","career_world_scene_slug":"  ")"), admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  // hall and riasec are left out when they have no value, while booth, reward and the scene slug
  // stay in as null. A client has to expect both forms of absence.
  EXPECT_EQ(a.keys(), (std::vector<std::string>{"booth", "career_world_scene_slug", "description", "dialog",
                                                 "from_content", "reward", "slug", "stats", "title"}));
  auto j = a.json();
  EXPECT_TRUE(j["career_world_scene_slug"].is_null());
  EXPECT_TRUE(j["booth"].is_null());
  EXPECT_TRUE(j["reward"].is_null());
  EXPECT_EQ(j["dialog"]["start"], "s");

  // The list: no dialog; from_content only where booths/<slug>/profession.yaml is a file.
  ASSERT_EQ(put("maurer", body("maurer"), admin).status, 200u);
  // A slug of digits and a hyphen passes the kebab-case rule and sorts before the letters. The
  // three titles are the same, so the order checked below is that of the slugs.
  ASSERT_EQ(put("0-9", body("0-9"), admin).status, 200u);
  auto list = call("GET", "/api/professions").json();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["slug"], "0-9");
  EXPECT_EQ(list[1]["slug"], "maler");
  EXPECT_EQ(list[1]["from_content"], true);
  EXPECT_FALSE(list[1].contains("dialog"));
  EXPECT_FALSE(list[2].contains("from_content"));
  EXPECT_FALSE(list[0].contains("from_content"));
  EXPECT_FALSE(call("GET", "/api/professions/maurer").json().contains("from_content"));

  // An upsert leaves the stored image where it is, whatever the body's booth says.
  ASSERT_EQ(put("maler", body("maler", R"(,"booth":{"avatar_id":"d"},"hall":"halle-1")"), admin).status, 200u);
  ASSERT_EQ(upload("/api/admin/professions/maler/media/logo", form({{"file", "", kPng}}), admin).status, 200u);
  // The body names another logo hash, which must not reach the row: the answer still has the hash
  // of the uploaded bytes, or the profession would point to an image that was not uploaded.
  a = put("maler", body("maler", R"(,"booth":{"avatar_id":"d","logo_hash":"other"},"hall":"halle-1")"), admin);
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.json()["booth"]["logo_hash"], content_store::ContentStore::hash_bytes(kPng));
}

// The booth check is asked anew on every read: a profession file that
// appears or goes shows in the next answer, with no write to the database.
TEST_P(ProfessionsApi, TheBoothCheckIsAskedOnEveryRead) {
  ASSERT_EQ(put("maurer", body("maurer"), admin).status, 200u);
  const std::string file = content_dir + "/booths/maurer/profession.yaml";
  struct Step {
    const char* name;
    bool file_there;
  };
  // The list and the single read are asked after each step. The third step writes the same file
  // again, so it covers a repeated read in which nothing has changed.
  const Step steps[] = {{"without the file", false}, {"file made", true}, {"again", true}, {"file gone", false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before the request. Removing a file that is not there is no error, which the first step
    // relies on.
    if (step.file_there) std::ofstream(file) << "slug: maurer\n";
    else std::filesystem::remove(file);
    auto list = call("GET", "/api/professions").json();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].contains("from_content"), step.file_there);
    EXPECT_EQ(call("GET", "/api/professions/maurer").json().contains("from_content"), step.file_there);
  }
}

TEST_P(ProfessionsApi, AFailedDialogWriteLeavesTheOldRecordWhole) {
  const std::string dialog = R"(,"dialog":{"slug":"maler","start":"s","nodes":{"s":{"text":"Hallo","choices":[{"text":"Ok"}]}}})";
  Answer first = put("maler", body("maler", dialog), admin);
  ASSERT_EQ(first.status, 200u) << first.body;
  // A trigger makes the database itself refuse the write, and just for a dialog that contains
  // Kaputt. It is created after the first upsert has stored its row. Each database needs its own
  // form: SQLite raises inside the trigger, PostgreSQL needs a function for it.
  if (is_sqlite()) {
    script(*db, db::Sql{"CREATE TRIGGER refuse_dialog BEFORE UPDATE OF dialog ON professions "
                                  "WHEN NEW.dialog LIKE '%Kaputt%' BEGIN SELECT RAISE(ABORT, 'refused'); END"});
  } else {
    script(*db, db::Sql{"CREATE FUNCTION refuse_dialog() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                  "IF NEW.dialog::text LIKE '%Kaputt%' THEN RAISE EXCEPTION 'refused'; END IF; "
                                  "RETURN NEW; END $$; CREATE TRIGGER refuse_dialog BEFORE UPDATE OF dialog ON "
                                  "professions FOR EACH ROW EXECUTE FUNCTION refuse_dialog()"});
  }
  std::string broken = body("maler", R"(,"dialog":{"slug":"maler","start":"s","nodes":{"s":{"text":"Kaputt","choices":[{"text":"Ok"}]}}})");
  // The title is changed too. If the row were written in two steps, the new title could survive
  // the failed dialog, and the last comparison would show it. The 7 is the length of "Maler" with
  // its quotes; the slug is in lower case and is not matched.
  broken.replace(broken.find("\"Maler\""), 7, "\"Nie gespeichert\"");
  Answer a = put("maler", broken, admin);
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.error(), kServerError);
  EXPECT_EQ(logs.matching("request failed").size(), 1u);
  EXPECT_EQ(call("GET", "/api/professions/maler").body, first.body);
}

TEST_P(ProfessionsApi, BodyRefusalsComeBeforeTheGuard) {
  // Sent without a token. Getting a 400 and not a 401 shows that the body is read first.
  Answer a = put("maler", "{not json", {});
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << a.body;
  a = put("maler", body("maler", R"(,"booth":{"x":"links"})"), {});
  EXPECT_EQ(a.status, 422u);
  EXPECT_EQ(a.body.rfind("Failed to deserialize the JSON body into the target type: booth.x: ", 0), 0u) << a.body;
  // Tags are compared with their case, so Technik is not technik, and the path in the text goes
  // down to the element.
  a = put("maler", R"({"slug":"maler","title":"Maler","description":"Farbe","stats":{"interest":["Technik"],"difficulty":2}})", {});
  EXPECT_EQ(a.status, 422u);
  EXPECT_EQ(a.body.rfind("Failed to deserialize the JSON body into the target type: stats.interest[0]: unknown variant "
                         "`Technik`, expected one of `technik`, ",
                         0),
            0u)
      << a.body;
  a = call("PUT", "/api/admin/professions/maler", {}, body());
  EXPECT_EQ(a.status, 415u);
  EXPECT_EQ(a.body, "Expected request with `Content-Type: application/json`");
  // DELETE has no body: the guard answers even for an unknown slug.
  a = call("DELETE", "/api/admin/professions/nie", {});
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.error(), kNoToken);
}

TEST_P(ProfessionsApi, DeleteAnswersOkThenNotFound) {
  ASSERT_EQ(put("maler", body(), admin).status, 200u);
  ASSERT_EQ(upload("/api/admin/professions/maler/media/logo", form({{"file", "", kPng}}), admin).status, 200u);
  Answer a = call("DELETE", "/api/admin/professions/maler", admin);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"ok":true,"slug":"maler"})");
  a = call("DELETE", "/api/admin/professions/maler", admin);
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.error(), std::string(kNotFound) + "maler");
  // The row went with its image metadata; the file stays in the store.
  EXPECT_EQ(call("GET", "/api/professions/maler/media/logo").error(), kNoMedia);
  EXPECT_EQ(media_files(), 1u);
}

TEST_P(ProfessionsApi, DeclaredLengthPreCheckOnTheCatalogueGroupOnly) {
  // No body is sent; the announced length is what counts. The limit is 1 MiB: 1048577 is one byte
  // over and refused, 1048576 passes.
  Answer a = call("GET", "/api/professions", {{"content-length", "1048577"}});
  EXPECT_EQ(a.status, 413u);
  EXPECT_EQ(a.body, "{\"error\":\"Die Anfrage ist zu gro\u00df.\"}");
  EXPECT_EQ(call("GET", "/api/professions", {{"content-length", "1048576"}}).status, 200u);
  // A leading plus sign is read as part of the number, so +1048577 is over the limit as well. The
  // public image route comes under this check, too.
  EXPECT_EQ(call("GET", "/api/professions/maler/media/logo", {{"content-length", "+1048577"}}).status, 413u);
  EXPECT_EQ(call("DELETE", "/api/admin/professions/maler", {{"content-length", "1048577"}}).status, 413u);
  // The media group takes larger bodies (its own 5 MiB limit applies while reading).
  a = call("DELETE", "/api/admin/professions/maler/media/logo", {{"content-length", "2000000"}});
  // The 401 shows that two million bytes passed the length check and that the request got as far
  // as the guard.
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.error(), kNoToken);
  a = call("POST", "/api/professions");
  EXPECT_EQ(a.status, 405u);
  EXPECT_EQ(a.error(), "POST is not allowed for /api/professions");
  EXPECT_EQ(call("GET", "/api/admin/professions/maler/media/logo").status, 405u);
}

TEST_P(ProfessionsApi, UploadStoresUnderTheHashAndStreamsItBack) {
  ASSERT_EQ(put("maler", body("maler", R"(,"booth":{"x":0.1,"avatar_id":"d"},"hall":"halle-1")"), admin).status, 200u);
  ASSERT_EQ(put("maurer", body("maurer"), admin).status, 200u);
  const std::string hash = content_store::ContentStore::hash_bytes(kPng);

  // The signature wins over the declared type.
  Answer a = upload("/api/admin/professions/maler/media/logo", form({{"file", "image/jpeg", kPng}}), admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.content_type, "application/json");
  // The direct writer: declaration order, 0.1 as the float prints it, and no from_content.
  EXPECT_EQ(a.body, R"({"slug":"maler","title":"Maler","description":"Farbe","stats":{"interest":["kreativ"],)"
                    R"("difficulty":2},"reward":null,"career_world_scene_slug":null,"hall":"halle-1","booth":{"x":0.1,)"
                    R"("y":0.0,"z":0.0,"rot_y":0.0,"avatar_id":"d","logo_hash":")" +
                        hash + R"("}})");
  // The file is named by the hash of its bytes and the extension of the detected type, here .png
  // although jpeg was declared.
  EXPECT_TRUE(std::filesystem::is_regular_file(store_root + "/media/" + hash + ".png"));

  http::Response res = get_raw("/api/professions/maler/media/logo");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.get("content-type"), "image/png");
  EXPECT_EQ(res.headers.get("x-content-hash"), hash);
  EXPECT_EQ(file_bytes(res), kPng);

  // The same bytes for another profession (without a booth): one file, two
  // rows, and no hash in the profession.
  a = upload("/api/admin/professions/maurer/media/advertisement", form({{"file", "", kPng}}), admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  // Without a booth the profession has no place for the hash, but the image is stored and served
  // all the same.
  EXPECT_TRUE(a.json()["booth"].is_null());
  EXPECT_EQ(file_bytes(get_raw("/api/professions/maurer/media/advertisement")), kPng);
  // The same bytes give the same hash and therefore the same file name, so the second upload adds
  // no file.
  EXPECT_EQ(media_files(), 1u);

  // The last "file" part wins, with its own declared type; bytes without a
  // signature go by that type.
  a = upload("/api/admin/professions/maler/media/logo",
             form({{"file", "", kPng}, {"file", "IMAGE/WEBP; q=1", "no signature"}}), admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  res = get_raw("/api/professions/maler/media/logo");
  // The declared type is normalised before it is served: lower case, and without the parameter
  // after the semicolon.
  EXPECT_EQ(res.headers.get("content-type"), "image/webp");
  EXPECT_EQ(res.headers.get("x-content-hash"), content_store::ContentStore::hash_bytes("no signature"));
  EXPECT_EQ(file_bytes(res), "no signature");
  EXPECT_TRUE(std::filesystem::is_regular_file(store_root + "/media/" +
                                               content_store::ContentStore::hash_bytes("no signature") + ".webp"));
  a = upload("/api/admin/professions/maler/media/advertisement", form({{"file", "image/jpeg", "\xff\xd8"}}), admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(get_raw("/api/professions/maler/media/advertisement").headers.get("content-type"), "image/jpeg");

  // Clearing empties the slot; the file stays, and clearing again succeeds.
  a = call("DELETE", "/api/admin/professions/maler/media/logo", admin);
  ASSERT_EQ(a.status, 200u);
  EXPECT_FALSE(a.json()["booth"].contains("logo_hash"));
  EXPECT_TRUE(a.json()["booth"].contains("advertisement_hash"));
  EXPECT_EQ(call("GET", "/api/professions/maler/media/logo").error(), kNoMedia);
  EXPECT_TRUE(std::filesystem::is_regular_file(store_root + "/media/" + hash + ".png"));
  a = call("DELETE", "/api/admin/professions/maler/media/logo", admin);
  EXPECT_EQ(a.status, 200u);
  EXPECT_FALSE(a.json()["booth"].contains("logo_hash"));
  // Kind word and profession for the clear.
  EXPECT_EQ(call("DELETE", "/api/admin/professions/maler/media/Logo", admin).error(), kBadKind);
  EXPECT_EQ(call("DELETE", "/api/admin/professions/nie/media/logo", admin).error(), std::string(kNotFound) + "nie");
}

TEST_P(ProfessionsApi, UploadRefusalsInTheirOrder) {
  ASSERT_EQ(put("maler", body(), admin).status, 200u);
  const std::string logo = "/api/admin/professions/maler/media/logo";
  const std::string ad = "/api/admin/professions/maler/media/advertisement";
  struct Case {
    const char* name;
    std::string target;
    std::string content_type;  // empty: multipart with the test's boundary
    std::string body;
    unsigned status;
    std::string error;
  };
  // Pads the picture to exactly n bytes. n must not be less than the 29 bytes of kPng, because the
  // subtraction is unsigned and would wrap round to a huge length.
  auto png_of = [](std::size_t n) { return kPng + std::string(n - kPng.size(), 'x'); };
  // The order of the checks is kind word, profession, then the form itself. The sizes sit at the
  // borders: 2097152 bytes are 2 MiB for a logo, 4194304 are 4 MiB for an advertisement, and one
  // byte more is refused. 5242881 bytes are one over the 5 MiB of the whole body, so the read
  // fails before the image limit is applied. The case of a field name counts, so File is not file.
  const Case cases[] = {
      {"kind word before the profession", "/api/admin/professions/nie/media/banner", "", "not read", 400, kBadKind},
      {"kind word in capitals", "/api/admin/professions/maler/media/Logo", "", form({}), 400, kBadKind},
      {"kind word with a blank", "/api/admin/professions/maler/media/logo%20", "", form({}), 400, kBadKind},
      {"unknown profession before the body", "/api/admin/professions/nie/media/logo", "text/plain", "not read", 404,
       std::string(kNotFound) + "nie"},
      {"not multipart", logo, "application/json", "{}", 400,
       "Der Upload ist unlesbar: Invalid `boundary` for `multipart/form-data` request"},
      {"no boundary", logo, "multipart/form-data", form({{"file", "", kPng}}), 400,
       "Der Upload ist unlesbar: Invalid `boundary` for `multipart/form-data` request"},
      {"broken stream", logo, "", "--grenze42\r\nno end", 400,
       "Der Upload ist unlesbar: Error parsing `multipart/form-data` request"},
      {"other field after a file", logo, "", form({{"file", "", kPng}, {"File", "", "x"}}), 400,
       "Unerwartetes Feld im Upload: File"},
      {"unnamed field", logo, "", "--grenze42\r\nContent-Disposition: form-data\r\n\r\nx\r\n--grenze42--\r\n", 400,
       "Unerwartetes Feld im Upload: "},
      {"no file part", logo, "", form({}), 400, "Es wurde keine Datei mitgeschickt."},
      {"empty file", logo, "", form({{"file", "image/png", ""}}), 400, "empty image body"},
      {"logo at its limit", logo, "", form({{"file", "", png_of(2097152)}}), 200, ""},
      {"logo over its limit", logo, "", form({{"file", "", png_of(2097153)}}), 400,
       "image exceeds max size of 2097152 bytes"},
      {"advertisement at its limit", ad, "", form({{"file", "", png_of(4194304)}}), 200, ""},
      {"advertisement over its limit", ad, "", form({{"file", "", png_of(4194305)}}), 400,
       "image exceeds max size of 4194304 bytes"},
      // A body past the group limit fails inside the part being read, the
      // announced length alone refuses nothing.
      {"body over the group limit", logo, "", form({{"file", "", std::string(5242881, 'x')}}), 400,
       "Die Datei konnte nicht gelesen werden: Error parsing `multipart/form-data` request"},
      {"gif", logo, "", form({{"file", "image/gif", "GIF89a"}}), 400, "unsupported image type (png, jpeg, webp only)"},
      {"no signature, no type", logo, "", form({{"file", "", "plain"}}), 400,
       "unsupported image type (png, jpeg, webp only)"},
  };
  // The rows share one admin session. Fourteen of the eighteen get past kind word and profession
  // and count towards its thirty uploads, so a table with more than thirty such rows would run
  // into a 429.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h = admin;
    h.emplace_back("content-type", c.content_type.empty() ? kMultipart : c.content_type);
    Answer a = call("PUT", c.target, h, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error);
    }
  }
  // Without a session the guard answers first, whatever the kind word.
  EXPECT_EQ(upload("/api/admin/professions/maler/media/banner", form({}), {}).error(), kNoToken);
  // The two images at their limits were stored; no refusal stored anything.
  EXPECT_EQ(media_files(), 2u);
}

TEST_P(ProfessionsApi, ThirtyUploadsPerSessionInFifteenMinutes) {
  ASSERT_EQ(put("maler", body(), admin).status, 200u);
  const std::string logo = "/api/admin/professions/maler/media/logo";
  // Refusals before the limiter do not count; those after it do.
  HeaderList json = admin;
  json.emplace_back("content-type", "application/json");
  // Ten refusals that must not count. If they did, the loop of 29 below would meet a 429 at its
  // 21st call.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(call("PUT", "/api/admin/professions/nie/media/logo", json, "{}").status, 404u);
    ASSERT_EQ(call("PUT", "/api/admin/professions/maler/media/banner", json, "{}").status, 400u);
  }
  // A body that is not a form is refused after the limiter, so these calls use up 29 places. The
  // next upload is the 30th and passes; the one after it is the 31st and gets a 429.
  for (int i = 0; i < 29; ++i) ASSERT_EQ(call("PUT", logo, json, "{}").status, 400u) << i;
  ASSERT_EQ(upload(logo, form({{"file", "", kPng}}), admin).status, 200u);
  Answer a = upload(logo, form({{"file", "", kPng}}), admin);
  EXPECT_EQ(a.status, 429u);
  EXPECT_EQ(a.error(), kTooMany);
  // The clear has no limit; another admin session has its own count.
  EXPECT_EQ(call("DELETE", logo, admin).status, 200u);
  const HeaderList other = bearer(staff_session(add_account("zweite", {"admin"}), "zweite", "admin"));
  EXPECT_EQ(upload(logo, form({{"file", "", kPng}}), other).status, 200u);
}

TEST_P(ProfessionsApi, StreamChecksTheStoredRowBeforeOpeningOrSending) {
  ASSERT_EQ(put("maler", body(), admin).status, 200u);
  ASSERT_EQ(upload("/api/admin/professions/maler/media/logo", form({{"file", "", kPng}}), admin).status, 200u);
  const std::string hash = content_store::ContentStore::hash_bytes(kPng);

  // A missing file is the store's 404.
  std::filesystem::remove(store_root + "/media/" + hash + ".png");
  Answer a = call("GET", "/api/professions/maler/media/logo");
  EXPECT_EQ(a.status, 404u);
  // The row still names the file, so the answer says which one is gone and differs from the text
  // for an empty slot.
  EXPECT_EQ(a.error(), "scene package not found for hash media/" + hash + ".png");

  // A row pointing outside the media directory, or at a type that is no
  // image, or holding a hash that is no header value, is never served.
  std::ofstream(store_root + "/secret.txt") << "secret";
  // Both files really exist, so a refusal below cannot come from a file that is missing.
  std::ofstream(store_root + "/media/page.html") << "<script>";
  struct Tampered {
    db::Sql sql;
    const char* logged;
  };
  // The updates add up. The last row sets the type back to image/png, because the row before left
  // text/html, and its path still leads to the existing page.html; so the hash with the line break
  // is what is refused. The logged cause is itself a quoted text, hence the escaped quotes and the
  // doubled backslash.
  const Tampered tampered[] = {
      {db::Sql{"UPDATE professions SET logo_file_path = 'media/../secret.txt'"},
       "cause=\"stored path of the logo of maler is not a media file: \\\"media/../secret.txt\\\"\""},
      {db::Sql{"UPDATE professions SET logo_file_path = 'secret.txt'"}, "not a media file: \\\"secret.txt\\\""},
      {db::Sql{"UPDATE professions SET logo_file_path = '/etc/passwd'"}, "not a media file: \\\"/etc/passwd\\\""},
      {db::Sql{"UPDATE professions SET logo_file_path = 'media/page.html', logo_content_type = 'text/html'"},
       "stored type of the logo of maler is not an image type: \\\"text/html\\\""},
      {db::Sql{"UPDATE professions SET logo_content_type = 'image/png', logo_content_hash = 'a\nb'"},
       "invalid header value for x-content-hash: \\\"a\\\\nb\\\""},
  };
  for (const auto& t : tampered) {
    SCOPED_TRACE(t.logged);
    logs.clear();
    execute(*db, t.sql);
    a = call("GET", "/api/professions/maler/media/logo");
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.error(), kServerError);
    EXPECT_EQ(logs.matching(t.logged).size(), 1u) << ::testing::PrintToString(logs.lines());
  }
  // An empty column means no image; so does a profession that does not exist.
  execute(*db, db::Sql{"UPDATE professions SET logo_content_hash = ''"});
  EXPECT_EQ(call("GET", "/api/professions/maler/media/logo").error(), kNoMedia);
  EXPECT_EQ(call("GET", "/api/professions/maler/media/advertisement").error(), kNoMedia);
  EXPECT_EQ(call("GET", "/api/professions/nie/media/logo").error(), kNoMedia);
  EXPECT_EQ(call("GET", "/api/professions/maler/media/banner").error(), kBadKind);
}

TEST_P(ProfessionsApi, AStoredRowThatDoesNotDecodeFailsTheWholeList) {
  ASSERT_EQ(put("maler", body(), admin).status, 200u);
  ASSERT_EQ(put("maurer", body("maurer"), admin).status, 200u);
  // An empty object is valid JSON without the required members, so the row can be stored and fails
  // on decoding. The single read of maler decodes its own row and is not touched by its broken
  // neighbour.
  if (is_sqlite()) execute(*db, db::Sql{"UPDATE professions SET stats = '{}' WHERE slug = 'maurer'"});
  else execute(*db, db::Sql{"UPDATE professions SET stats = '{}'::jsonb WHERE slug = 'maurer'"});
  Answer a = call("GET", "/api/professions");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.error(), kServerError);
  EXPECT_EQ(call("GET", "/api/professions/maler").status, 200u);
}

// Over the wire: the image goes out in chunks without a length, and an upload
// refused before its body is read follows the connection layer's rule for
// unread bodies (a small one is dropped and the connection kept, a large or
// announced one closes it, and no 100 Continue is ever sent for it).
TEST_P(ProfessionsApi, OnTheWire) {
  ASSERT_EQ(put("maler", body(), admin).status, 200u);
  const std::string picture = kPng + std::string(10000, 'p');
  ASSERT_EQ(upload("/api/admin/professions/maler/media/logo", form({{"file", "", picture}}), admin).status, 200u);
  // The server gets routes of its own, built from the same state, so it serves the profession and
  // the image stored in-process above. The router is moved into it and must not be used
  // afterwards.
  http::Router routes = api::api_routes(state);
  api::apply_request_layers(routes);
  test::InProcessServer server(std::move(routes));

  auto got = test::http_request(server.port(), "GET", "/api/professions/maler/media/logo");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, picture);
  EXPECT_EQ(got->header("content-type"), "image/png");
  EXPECT_EQ(got->header("x-content-hash"), content_store::ContentStore::hash_bytes(picture));
  // Chunked coding and a Content-Length exclude each other, so the client learns the end of the
  // image from the last chunk.
  EXPECT_EQ(got->header("transfer-encoding"), "chunked");
  EXPECT_FALSE(got->has_header("content-length"));
  EXPECT_EQ(got->header("x-content-type-options"), "nosniff");

  const std::string token = admin.front().second;
  // The start of an upload for a profession that does not exist, refused with a 404 before the
  // body is read. It has no blank line yet, so the blocks that use it add their own length header
  // and end the headers themselves.
  const std::string head = "PUT /api/admin/professions/nie/media/logo HTTP/1.1\r\nHost: x\r\nAuthorization: " + token +
                           "\r\nContent-Type: " + kMultipart + "\r\n";
  {
    // A small body that was never read is dropped; the next request is served.
    test::RawClient c(server.port());
    const std::string small = form({{"file", "", kPng}});
    c.send(head + "Content-Length: " + std::to_string(small.size()) + "\r\n\r\n" + small);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_FALSE(r->header("connection") == "close");
    // The same connection is used again. If the unread bytes were still in it, the server would
    // take them for the start of this request.
    auto next = c.request("GET", "/api/professions/maler");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
  {
    // Announced with Expect: the answer comes without 100 Continue, and closes.
    test::RawClient c(server.port());
    // Headers alone are sent and no body follows, so the server has to answer without waiting for
    // the 4000000 announced bytes.
    c.send(head + "Content-Length: 4000000\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("connection"), "close");
  }
  {
    // A large body, refused by the guard, is not waited for.
    test::RawClient c(server.port());
    // There is no Authorization header and no body. The guard answers with a 401, and wait_closed
    // checks that the server does not hold the connection open for the announced bytes.
    c.send("PUT /api/admin/professions/maler/media/logo HTTP/1.1\r\nHost: x\r\nContent-Type: " + kMultipart +
           "\r\nContent-Length: 4000000\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    // Sent in chunked coding, the body crosses the group limit inside the
    // file part, and the answer comes while the client is still sending.
    test::RawClient c(server.port());
    // One piece in chunked coding: the length in hexadecimal, a line break, the bytes and a line
    // break. A piece of 1 MiB starts with 100000. An empty one would be written with length 0 and
    // mean the end of the body.
    auto chunk = [](std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); };
    c.send("PUT /api/admin/professions/maler/media/logo HTTP/1.1\r\nHost: x\r\nAuthorization: " + token +
           "\r\nContent-Type: " + kMultipart + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk(std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + kPng));
    const std::string piece(1 << 20, 'x');
    // Up to 8 MiB are offered. The limit of 5 MiB is crossed in the fifth piece, since the part's
    // headers and kPng went before, and sending stops once an answer has come in. The closing
    // chunk of length 0 is not sent, so the server has to refuse in the middle of the part.
    for (int i = 0; i < 8 && !c.answered_early(); ++i) c.send(chunk(piece));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(nlohmann::json::parse(r->body)["error"],
              "Die Datei konnte nicht gelesen werden: Error parsing `multipart/form-data` request");
    EXPECT_EQ(r->header("connection"), "close");
  }
  // The stop is started first and then waited for. The four raw clients are gone by then, as each
  // lives in its own block.
  server.begin_stop();
  EXPECT_TRUE(server.wait_stopped());
}

}  // namespace
}  // namespace kw::test::api_professions
