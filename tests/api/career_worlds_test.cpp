// Career-world packages served in-process through the real route table over
// a scratch database and a scratch content store: the order of refusals, the
// guards and budgets, and parallel identical uploads over a loopback server.
#include "api/career_worlds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "api/router.hpp"
#include "content_store/store.hpp"
#include "support/api_fixture.hpp"
#include "support/in_process_server.hpp"
#include "support/raw_http.hpp"
#include "support/scene_form.hpp"
#include "support/server_process.hpp"

namespace kw::test::api_career_worlds {
using namespace kw::api;
using namespace kw::api::career_worlds;
namespace {

namespace fs = std::filesystem;
using namespace test::scene_form;

// Both sides of the form use the same kBoundary: the bodies built by the form helpers and this
// header. A mismatch would make valid uploads unreadable, and cases meant for later checks would
// stop at the parser.
const std::string kMultipart = std::string("multipart/form-data; boundary=") + kBoundary;

// Hashes with the store's own function, so expected file names and content hashes follow the store
// if its hashing changes. The tests therefore check that the hash is used consistently, not that
// the digest itself is right.
std::string sha256_hex(std::string_view bytes) { return content_store::ContentStore::hash_bytes(bytes); }

// The count is of copies, not bytes: 64 times "ä" gives 64 characters but 128 bytes in UTF-8,
// which tells a limit on characters from a limit on bytes. A count of zero gives an empty string.
std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Writes the low byte of each unit first: "{" (0x007b) becomes 7b 00 and "ü" (0x00fc) becomes fc
// 00. No byte-order mark is added; a case that wants one puts ff fe in front itself.
std::string utf16le(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Gives each test its own scratch store and an admin who is already signed in. Tests that go
// through a real server pass the same state to the route table, so store_files() sees what those
// uploads wrote.
class CareerWorldsApi : public test::ApiTest {
 protected:
  void SetUp() override {
    test::ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here. Without this line the store and the account would be set up on a fixture that
    // is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    scenes = dir.path() / "scenes";
    // The scratch store goes into the state before the service is rebuilt, so that the rebuild
    // finds this store and not the previous one.
    state.store = sync(content_store::ContentStore::with_root(scenes));
    rebuild_service();
    // The account comes before the session, because session() reads admin_id.
    admin_id = add_account("Chefin", {"admin"});
    admin = session();
  }

  // A fresh session of the admin, as a sign-in opens it.
  std::string session() { return staff_session(admin_id, "Chefin", "admin"); }

  // An empty token stands for the fixture's admin, so this helper cannot send an anonymous upload;
  // a test of the guard has to use call() directly. Uploads without a token of their own all draw
  // on the one budget of that admin session.
  Answer upload(const std::string& body, const std::string& token = "") {
    HeaderList h = bearer(token.empty() ? admin : token);
    h.emplace_back("content-type", kMultipart);
    return call("POST", "/api/admin/career-worlds", h, body);
  }

  // Files of the store: packages and leftovers of unfinished writes.
  std::vector<std::string> store_files() {
    std::vector<std::string> out;
    // A store that has written nothing may have no directory yet, and the iterator would throw on
    // a missing path. That state counts as an empty list.
    if (!fs::exists(scenes)) return out;
    for (auto& e : fs::recursive_directory_iterator(scenes))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), scenes).string());
    // Directory iteration has no defined order, so the names are sorted to compare reliably with
    // an expected vector.
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir;
  // A subdirectory of the temporary directory; store_files() reports paths relative to it, so
  // expected names need no scratch path.
  fs::path scenes;
  std::string admin_id;
  // Token of the session opened in SetUp. Budgets are counted per session, so a test that needs
  // more than ten uploads has to call session() for another token.
  std::string admin;
};
KW_BOTH_BACKENDS(CareerWorldsApi);

// Runs one table of uploads against the real route: 32 refusals, then eight accepted forms.
// Afterwards the list and the store are read to see what the accepted ones left and that the
// refused ones left nothing.
TEST_P(CareerWorldsApi, RefusalsComeInTheirOrder) {
  // The accepted cases all end up with this same package. Since files are named by their content
  // hash, eight accepted uploads must share a single file at the end.
  const std::string s = scene("PCK");
  struct Case {
    const char* name;
    // Has to be a std::string with its own length: the UTF-16LE bodies contain zero bytes, at
    // which a C string would end.
    std::string body;
    std::string content_type;  // empty: multipart with the boundary
    unsigned status;
    std::string error;  // a prefix of the message when it ends in "..."
  };
  // Where a request has two faults, the expected message shows which check comes first: a blank
  // slug with an empty scene must get the slug message. Limits are tried from both sides: a slug
  // of 81 bytes is refused and one of 80 passes; a version of 65 characters is refused, while 64
  // times "ä", 128 bytes long, passes. The accepted cases use different slugs, so the list can
  // tell them apart afterwards.
  const Case cases[] = {
      {"not a form", "{}", "application/json", 400,
       "Der Upload ist unlesbar: Invalid `boundary` for `multipart/form-data` request"},
      {"form without boundary", "x", "multipart/form-data", 400,
       "Der Upload ist unlesbar: Invalid `boundary` for `multipart/form-data` request"},
      {"broken form", "--grenze42\r\nno header end", "", 400,
       "Der Upload ist unlesbar: Error parsing `multipart/form-data` request"},
      {"part named in another case", form({named("Scene", "x"), meta("a", "1")}), "", 400,
       "Unerwartetes Feld im Upload: Scene"},
      {"part without name", form({part("", "x"), meta("a", "1")}), "", 400, "Unerwartetes Feld im Upload: "},
      {"unexpected part after the others", form({meta("a", "1"), s, named("extra", "x")}), "", 400,
       "Unerwartetes Feld im Upload: extra"},
      {"no part at all", form({}), "", 400, "Es wurden keine Metadaten mitgeschickt."},
      {"only a scene", form({s}), "", 400, "Es wurden keine Metadaten mitgeschickt."},
      {"only metadata", form({meta("a", "1")}), "", 400, "Es wurde keine Szenendatei mitgeschickt."},
      {"metadata not JSON", form({named("metadata", "{slug"), s}), "", 400,
       "Die Metadaten sind kein g\u00fcltiges JSON: ..."},
      {"metadata with slug twice", form({named("metadata", R"({"slug":"a","slug":"b","version":"1"})"), s}), "",
       400, "Die Metadaten sind kein g\u00fcltiges JSON: duplicate field `slug` at line 1 column ..."},
      {"metadata without version", form({named("metadata", R"({"slug":"a"})"), s}), "", 400,
       "Die Metadaten sind kein g\u00fcltiges JSON: missing field `version` at line 1 column ..."},
      {"metadata neither object nor array", form({named("metadata", "5"), s}), "", 400,
       "Die Metadaten sind kein g\u00fcltiges JSON: invalid type: integer `5`, expected struct "
       "CareerWorldUploadMeta..."},
      {"empty slug before empty scene", form({meta(" ", "1"), scene("")}), "", 400, "slug and version are required"},
      {"blank version", form({meta("a", "  "), s}), "", 400, "slug and version are required"},
      {"slug starting with a hyphen", form({meta("-a", "1"), s}), "", 400, "slug must be lowercase kebab-case"},
      {"slug with a capital", form({meta("Werk", "1"), s}), "", 400, "slug must be lowercase kebab-case"},
      {"slug with an underscore", form({meta("a_b", "1"), s}), "", 400, "slug must be lowercase kebab-case"},
      {"slug with an umlaut", form({meta("b\u00e4r", "1"), s}), "", 400, "slug must be lowercase kebab-case"},
      {"version with CR and LF", form({meta("a", "1\r\nx-evil: 1"), s}), "", 400,
       "version must not hold control characters"},
      {"version with a LF", form({meta("a", "1\nx"), s}), "", 400, "version must not hold control characters"},
      {"version with a CR", form({meta("a", "1\rx"), s}), "", 400, "version must not hold control characters"},
      {"version with a tab", form({meta("a", "1\tx"), s}), "", 400, "version must not hold control characters"},
      {"version with a NUL", form({meta("a", std::string("1\0x", 3)), s}), "", 400,
       "version must not hold control characters"},
      {"version with DEL", form({meta("a", "1\x7f"), s}), "", 400, "version must not hold control characters"},
      {"version with a C1 control", form({meta("a", "1\u0085x"), s}), "", 400,
       "version must not hold control characters"},
      {"slug of 81 bytes", form({meta(std::string(81, 'a'), "1"), s}), "", 400, "slug must be at most 80 characters"},
      {"slug of 100000 bytes", form({meta(std::string(100000, 'a'), "1"), s}), "", 400,
       "slug must be at most 80 characters"},
      {"version of 65 characters", form({meta("a", std::string(65, '1')), s}), "", 400,
       "version must be at most 64 characters"},
      {"version of 1000000 characters", form({meta("a", std::string(1000000, '1')), s}), "", 400,
       "version must be at most 64 characters"},
      {"version of 65 umlauts", form({meta("a", repeat("\u00e4", 65)), s}), "", 400,
       "version must be at most 64 characters"},
      {"empty scene", form({meta("a", "1"), scene("")}), "", 400, "scene package is empty"},
      {"one-letter slug", form({meta("a", "1"), s}), "", 200, ""},
      {"slug of 80 bytes and version of 64", form({meta(std::string(80, 'b'), std::string(64, '2')), s}), "", 200, ""},
      {"version of 64 umlauts", form({meta("umlaute", repeat("\u00e4", 64)), s}), "", 200, ""},
      {"digits, doubled and trailing hyphens", form({meta("12--3-", "1"), s}), "", 200, ""},
      {"the later metadata and scene count", form({meta("x", "1"), scene("erste"), meta("spaet", "2"), s}), "",
       200, ""},
      {"array form of the metadata", form({named("metadata", R"(["feld", "3"])"), s}), "", 200, ""},
      {"metadata in UTF-16LE with its byte-order mark",
       form({named("metadata", "\xff\xfe" + utf16le(u"{\"slug\": \"sechzehn\", \"version\": \"16\"}"),
                   "Content-Type: application/json; charset=utf-16le\r\n"),
             s}),
       "", 200, ""},
      {"metadata in UTF-16LE by its label",
       form({named("metadata", utf16le(u"{\"slug\": \"etikett\", \"version\": \"\u00fc\"}"),
                   "Content-Type: application/json; charset=UTF-16LE\r\n"),
             s}),
       "", 200, ""},
  };
  // Every attempt counts against the session's upload budget of ten.
  std::string token = admin;
  // Uploads sent with the current token. Refused forms count too, so without a change of session
  // the eleventh case would get 429 instead of its own answer.
  int used = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares before counting: cases 1 to 10 see 0 to 9, and case 11 sees 10 and gets a new
    // session. The counter then restarts at 1, not 0, because the current case already uses the
    // new token. With 40 cases this happens at 11, 21 and 31.
    if (used++ == 10) {
      token = session();
      used = 1;
    }
    HeaderList h = bearer(token);
    h.emplace_back("content-type", c.content_type.empty() ? kMultipart : c.content_type);
    auto r = call("POST", "/api/admin/career-worlds", h, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An accepted upload has no error text to compare; its effect is checked through the list
    // after the loop.
    if (c.status == 200) continue;
    // The three dots are cut off and the rest must match from the start. This leaves open the tail
    // of parser messages, such as the exact column.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Keyed by slug because the test does not rely on the order of the list. A missing slug reads as
  // an empty string and fails the comparison below instead of crashing.
  std::map<std::string, std::string> versions;
  for (auto& w : call("GET", "/api/career-worlds", bearer(admin)).json()) versions[w["slug"]] = w["version"];
  EXPECT_EQ(versions["spaet"], "2");
  EXPECT_EQ(versions["feld"], "3");
  EXPECT_EQ(versions["sechzehn"], "16");
  EXPECT_EQ(versions["etikett"], "\u00fc");
  EXPECT_EQ(versions["umlaute"], repeat("\u00e4", 64));
  // Uses count() because operator[] would insert the slug it looks for. The form with two metadata
  // parts must be stored under the later one, "spaet", and leave no entry for the earlier "x".
  EXPECT_EQ(versions.count("x"), 0u);
  // No refused upload left a file behind: only the one accepted package.
  EXPECT_EQ(store_files(), (std::vector<std::string>{sha256_hex("PCK") + ".pck"}));
}

TEST_P(CareerWorldsApi, GuardsAndBudgets) {
  // No session: the guard's 401, nothing taken from the budget.
  auto anon = call("POST", "/api/admin/career-worlds", {}, "x");
  EXPECT_EQ(anon.status, 401u);
  auto anon_dl = call("GET", "/api/career-worlds/welt/download");
  EXPECT_EQ(anon_dl.status, 401u);
  // The pre-check of the GET routes comes before the guard.
  auto big = call("GET", "/api/career-worlds", {{"content-length", "1048577"}});
  // 1048577 is one byte more than 1 MiB. The request also has no token, so a 413 instead of a 401
  // proves that the declared length is looked at first.
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.error(), "Die Anfrage ist zu gro\u00df.");

  // The database starts empty, so this also shows that the anonymous upload stored nothing. An
  // empty list is the JSON array "[]", not an error.
  EXPECT_EQ(call("GET", "/api/career-worlds", bearer(admin)).body, "[]");
  ASSERT_EQ(upload(form({meta("welt", "1"), scene("abc")})).status, 200u);
  // Unknown slugs take nothing from the download budget; 20 downloads do.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(call("GET", "/api/career-worlds/nichts/download", bearer(admin)).status, 404u);
  // If the three 404 answers above had counted, the budget of 20 would run out after 17 downloads
  // and the 18th would fail here.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(call("GET", "/api/career-worlds/welt/download", bearer(admin)).status, 200u);
  auto dl = call("GET", "/api/career-worlds/welt/download", bearer(admin));
  EXPECT_EQ(dl.status, 429u);
  EXPECT_EQ(dl.error(), "Zu viele Downloads. Bitte in ein paar Minuten erneut versuchen.");

  // Ten uploads per session; the eleventh is refused before its body is read.
  for (int i = 1; i < 10; ++i) ASSERT_EQ(upload(form({meta("welt", "1"), scene("abc")})).status, 200u) << i;
  // The upload before the downloads was the first, and the loop from 1 to 9 adds nine, which makes
  // ten. This body is no form and would get 400 if it were parsed, so the 429 shows that the
  // budget is checked earlier. The download budget, already used up in this session, did not stop
  // the uploads.
  auto refused = upload("kein Formular");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), "Zu viele Uploads. Bitte in ein paar Minuten erneut versuchen.");
}

// A version is free text: whatever a header can carry is stored, listed and
// sent back in x-scene-version byte for byte.
TEST_P(CareerWorldsApi, AVersionIsFreeTextSentBackByteForByte) {
  // A real loopback connection is used here so that the version has to pass through an actual
  // response header. The request layers are applied before the router is moved into the server.
  http::Router routes = api::api_routes(state);
  api::apply_request_layers(routes);
  test::InProcessServer server(std::move(routes), {}, 1);
  const HeaderList auth{{"authorization", "Bearer " + admin}};
  // Both versions hold characters outside ASCII, which take several bytes in UTF-8 ("ä" is c3 a4),
  // so a header path that drops or re-encodes such bytes would show up.
  const std::pair<std::string, std::string> worlds[] = {{"welt-a", "Version \u00e4"},
                                                        {"welt-b", "v2 \u2013 \u00dcberarbeitung"}};
  for (const auto& [slug, version] : worlds) {
    HeaderList h = auth;
    h.emplace_back("content-type", kMultipart);
    // The version is sent with blanks around it and expected back without them: "  Version ä "
    // becomes "Version ä". Byte for byte therefore applies to the trimmed text. The scene contains
    // the slug, so the two packages differ and a mix-up would show in the downloaded body.
    auto up = test::http_request(server.port(), "POST", "/api/admin/career-worlds", h,
                                 form({meta(slug, "  " + version + " "), scene("PCK " + slug)}));
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body;
    EXPECT_EQ(nlohmann::json::parse(up->body)["version"], version);
  }
  auto list = test::http_request(server.port(), "GET", "/api/career-worlds", auth);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  std::map<std::string, std::string> listed;
  for (auto& w : nlohmann::json::parse(list->body)) listed[w["slug"]] = w["version"];
  for (const auto& [slug, version] : worlds) {
    EXPECT_EQ(listed[slug], version);
    auto dl = test::http_request(server.port(), "GET", "/api/career-worlds/" + slug + "/download", auth);
    ASSERT_TRUE(dl);
    ASSERT_EQ(dl->status, 200) << dl->body;
    EXPECT_EQ(dl->header("x-scene-version"), version);
    EXPECT_EQ(dl->body, "PCK " + slug);
  }
}

TEST_P(CareerWorldsApi, ParallelIdenticalUploadsLeaveOneFile) {
  http::Router routes = api::api_routes(state);
  api::apply_request_layers(routes);
  test::InProcessServer server(std::move(routes), {}, 4);
  // 16 << 20 is 16777216, or 16 MiB, large enough for the four transfers and writes to overlap.
  const std::string bytes = pattern(16 << 20, 3);
  const std::string body = form({meta("gleich", "1"), scene(bytes)});
  const HeaderList headers{{"authorization", "Bearer " + admin}, {"content-type", kMultipart}};
  std::vector<std::thread> threads;
  // All four slots exist before a thread starts, and each thread writes just its own. The vector
  // is not resized meanwhile, so no lock is needed.
  std::vector<std::optional<test::RawResponse>> replies(4);
  // The index is captured by value because the loop changes it while threads run. The rest is
  // captured by reference and has to outlive the joins below.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { replies[i] = test::http_request(server.port(), "POST", "/api/admin/career-worlds",
                                                                   headers, body); });
  // Joining comes before the checks: the replies are complete only then, and an ASSERT that
  // returned early with a joinable thread would end the whole process.
  for (auto& t : threads) t.join();
  for (auto& r : replies) {
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(nlohmann::json::parse(r->body)["content_hash"], sha256_hex(bytes));
  }
  // One file named by the hash means that the four writers agreed on one package and that no
  // leftover of an unfinished write remains.
  EXPECT_EQ(store_files(), (std::vector<std::string>{sha256_hex(bytes) + ".pck"}));
}

}  // namespace
}  // namespace kw::test::api_career_worlds
