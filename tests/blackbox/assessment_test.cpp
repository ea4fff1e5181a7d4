// The questionnaire seed at start-up and the questionnaire, scoring and
// progress routes as a client of the real server sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>

#include "db/sqlite.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Starts the server with varying content directories, databases and secrets, and checks both how
// start-up ends and what the assessment routes answer. Each test owns its server as a local object
// and gets its options from the fixture, which also records the port for the requests. Separate
// scopes make one process end before the next uses the same directory. The refused seed is
// provoked by editing the database file between two runs.
std::string fmt_id(const char* letter, int n) { return std::string(letter) + (n < 10 ? "0" : "") + std::to_string(n); }

// Holds no server, so there is no clean-up step here; tests that reach a running server end it
// with stop().
class Assessment : public ::testing::Test {
 protected:
  TempDir dir;
  std::uint16_t port = 0;

  // The admin values are defaults that a test may replace, but BIND_ADDR is always set here. Call
  // this before sending anything, because it assigns the port, and a second call moves requests on
  // to the next server.
  ServerOptions options(std::map<std::string, std::string> env) {
    ServerOptions o;
    o.workdir = dir.path();
    o.env = std::move(env);
    o.env.emplace("NO_COLOR", "1");
    o.env.emplace("BOOTSTRAP_ADMIN_USERNAME", "chefin");
    o.env.emplace("BOOTSTRAP_ADMIN_PASSWORD", "geheim123");
    port = free_port();
    o.env["BIND_ADDR"] = "127.0.0.1:" + std::to_string(port);
    o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "SCENES_DIR", "WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR",
               "SITE_DIR", "RUN_SEED", "CONTENT_DIR", "AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY"};
    for (const auto& [k, v] : o.env) std::erase(o.unset, k);
    return o;
  }

  // More than a clean-up: it also checks that the server answers SIGTERM with exit code 0.
  static void stop(ServerProcess& server) {
    server.send_signal(SIGTERM);
    auto exit = server.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited_with(0));
  }

  // The JSON content type is added to every request with a body, so callers must not pass one of
  // their own.
  std::optional<RawResponse> send(std::string_view method, std::string_view target, HeaderList headers,
                                  std::optional<std::string> body = std::nullopt) {
    if (body) headers.emplace_back("content-type", "application/json");
    return http_request(port, method, target, headers, body);
  }
};

TEST_F(Assessment, SeededOnceFromTheContentFileAndKeptAfterwards) {
  // No row and no content file: start-up stops.
  fs::create_directories(dir.path() / "leer");
  const std::string empty = (dir.path() / "leer").string();
  {
    ServerProcess server(options({{"CONTENT_DIR", empty}}));
    auto exit = server.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited_with(1));
    // The message names the path being read, so the expected text is put together from the
    // directory made above.
    EXPECT_EQ(server.stderr_text(),
              "Error: failed to seed assessment questionnaire\n\nCaused by:\n    Der Fragebogen konnte nicht geladen "
              "werden: read " + empty + "/assessment/riasec_v1.yaml: No such file or directory\n");
  }
  // The bundled file seeds the row, after the staff report.
  {
    ServerProcess server(options({}));
    ASSERT_TRUE(server.wait_for_log("listening")) << server.stdout_text() << server.stderr_text();
    auto lines = server.stdout_lines();
    // Gives the index of the first line containing the text, or the number of lines if there is
    // none.
    auto at = [&](std::string_view text) {
      return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; }) -
             lines.begin();
    };
    EXPECT_LT(at("staff accounts ready"),
              at("INFO kompasswerft::domain::assessment: seeded assessment_questionnaire version=\"riasec_v1\" items=60"));
    // Needed because a missing seed line would be given the index past the end, and the order
    // check above would then pass without it.
    EXPECT_LT(at("seeded assessment_questionnaire"), static_cast<long>(lines.size()));
    stop(server);
  }
  // With the row there, a missing content file does not matter (the
  // content seed, which would need the directory, is switched off).
  ServerProcess server(options({{"CONTENT_DIR", empty}, {"RUN_SEED", "0"}}));
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stderr_text();
  // The row from the previous run is found, so the seed is not repeated.
  EXPECT_THAT(server.stdout_text(), ::testing::Not(HasSubstr("seeded assessment_questionnaire")));
  auto login = send("POST", "/api/auth/login", {}, R"({"username":"chefin","password":"geheim123"})");
  ASSERT_TRUE(login && login->status == 200);
  HeaderList auth = {{"authorization", "Bearer " + Json::parse(login->body)["token"].get<std::string>()}};
  auto q = send("GET", "/api/assessment/questionnaire", auth);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
  // The content directory is empty in this run, so the 60 items can only come from the stored row.
  EXPECT_EQ(Json::parse(q->body)["items"].size(), 60u);
  // HEAD gets the status of the matching GET but no body.
  auto head = send("HEAD", "/api/assessment/questionnaire", auth);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  stop(server);
}

// A store the database refuses at start-up stops the server with the
// questionnaire's own error, which carries the database's reason.
TEST_F(Assessment, ARefusedSeedStopsStartUpWithTheLoadError) {
  const std::string file = (dir.path() / "kw.db").string();
  {
    // The first run creates the tables and the questionnaire row that the next step tampers with.
    // The database file is named explicitly so that the test can open it itself.
    ServerProcess server(options({{"DATABASE_URL", "sqlite:" + file}}));
    ASSERT_TRUE(server.wait_for_log("listening")) << server.stderr_text();
    stop(server);
  }
  {
    // Opened only after the server has stopped. Deleting the row makes the next start try to seed
    // again, and the trigger then aborts that insert with the text nein.
    auto c = db::open_sqlite(db::SqliteOptions::parse("sqlite:" + file), std::chrono::seconds(10));
    c->execute_script(db::Sql{"DELETE FROM assessment_questionnaire; "
                              "CREATE TRIGGER t BEFORE INSERT ON assessment_questionnaire "
                              "BEGIN SELECT RAISE(ABORT, 'nein'); END;"});
  }
  ServerProcess server(options({{"DATABASE_URL", "sqlite:" + file}}));
  auto exit = server.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(1));
  // The trigger's own word, nein, must come through at the end of the message, behind the
  // questionnaire's load error.
  EXPECT_EQ(server.stderr_text(),
            "Error: failed to seed assessment questionnaire\n\nCaused by:\n    Der Fragebogen konnte nicht geladen "
            "werden: error returned from database: (code: 1811) nein\n");
}

TEST_F(Assessment, ScoreAndSignedProgressOverTheWire) {
  // The blanks around the secret are deliberate input, and the log check at the end looks for the
  // inner part alone.
  ServerProcess server(options({{"PROGRESS_HMAC_SECRET", "  test-secret  "}}));
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stderr_text();
  auto login = send("POST", "/api/auth/login", {}, R"({"username":"chefin","password":"geheim123"})");
  ASSERT_TRUE(login && login->status == 200);
  HeaderList auth = {{"authorization", "Bearer " + Json::parse(login->body)["token"].get<std::string>()}};

  Json answers = Json::object();
  // Builds the 60 answers r01 to c10; fmt_id pads one digit, so 3 becomes r03 while 10 stays r10.
  // The ten s items get 5 and the other fifty get 1.
  for (const char* l : {"r", "i", "a", "s", "e", "c"})
    for (int n = 1; n <= 10; ++n) answers[fmt_id(l, n)] = std::string(l) == "s" ? 5 : 1;
  auto scored = send("POST", "/api/assessment/score", auth, Json{{"answers", answers}}.dump());
  ASSERT_TRUE(scored);
  EXPECT_EQ(scored->status, 200) << scored->body;
  auto profile = Json::parse(scored->body);
  EXPECT_EQ(profile["scores"]["S"], 100.0);
  // S leads with its full score. The other five letters were answered alike, and R and I, the
  // first two in the order r, i, a, s, e, c, fill the remaining places.
  EXPECT_EQ(profile["type_code"], "SRI");

  auto exported = send("POST", "/api/progress/submit", auth,
                       R"({"schema_version":1,"anonymous_id":"a1","completed_career_worlds":["w1"],)"
                       R"("visited_professions":["p-1","p-2"]})");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 200) << exported->body;
  auto j = Json::parse(exported->body);
  // Digest and signature are fixed strings, so neither may depend on the time or on a random
  // value. Changing the submitted fields, the way they are put together for hashing, or the secret
  // means computing new expected values.
  EXPECT_EQ(j["digest"], "2044193da2aee7afb82d43741bd468dd90acb32e6b7a5c43294b85bcd02a9dad");
  EXPECT_EQ(j["signature"], "f62a8350c04902a9859bd53561a1e992263dd9dfe963d40f1ff976d18e3e2c4c");
  EXPECT_THAT(server.stdout_text(), ::testing::Not(HasSubstr("test-secret")));
  stop(server);
}

}  // namespace
}  // namespace kw::test
