// The questionnaire, scoring and progress routes served in-process through
// the route table (body limit, pre-check, wrong-method answers), on both
// backends: guards, limits, bodies read before guards, exact answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/api_fixture.hpp"
#include "api/assessment.hpp"
#include "api/matching.hpp"
#include "api/progress.hpp"
#include "api/router.hpp"
#include "domain/assessment.hpp"
#include "domain/profession.hpp"
#include "support/log_capture.hpp"
#include "db/questionnaire_json.hpp"

namespace kw::test::api_assessment {
using namespace kw::api;
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPupilAdmin = "Dieser Bereich ist nur f\u00fcr angemeldete Admins.";
constexpr const char* kNotAdmin = "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.";
constexpr const char* kNoToken = "missing Authorization bearer token";
constexpr const char* kServerError = "Auf dem Server ist ein Fehler aufgetreten. Bitte sp\u00e4ter erneut versuchen.";

// The three header lists stand for the roles the guards tell apart. They are made once for each
// test, and because the limits are counted by session, all requests a test sends as pupil draw on
// the same allowance.
class AssessmentRoutes : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The base SetUp can skip or fail and still return here, so the routes and accounts are set up
    // only when it succeeded.
    if (IsSkipped() || HasFatalFailure()) return;
    serve();
    admin = bearer(staff_session(add_account("chefin", {"admin"}), "chefin", "admin"));
    teacher = bearer(staff_session(add_account("lehrer", {"teacher"}), "lehrer", "teacher"));
    pupil = bearer(pupil_session());
  }

  // After a change of `state`.
  void serve() { rebuild_service(); }

  // Builds the answers r01 to c10, ten for each letter, so that each letter's answers add up to a
  // chosen raw sum. Only sums from 10 to 50 can be reached, as ten answers lie between 1 and 5
  // each.
  static std::string worked_answers() {
    // Raw sums R 29, I 37, A 33, S 41, E 13, C 33 on the bundled 1-to-5 scale.
    const int sums[6] = {29, 37, 33, 41, 13, 33};
    const char* letters = "riasec";
    std::string out = "{";
    for (int l = 0; l < 6; ++l) {
      // Ten answers of at least 1 already give 10, so only the rest is left to hand out. For R
      // that is 29 - 10 = 19.
      int left = sums[l] - 10;
      for (int n = 1; n <= 10; ++n) {
        // Each answer takes up to 4 of what is left, on top of its 1. R's 19 become four answers
        // of 5, one of 4 and five of 1: 20 + 4 + 5 = 29.
        int v = 1 + std::min(left, 4);
        left -= v - 1;
        // The text starts as a lone brace, so a size above 1 means an entry is already there and a
        // comma is needed. The number is padded to two digits to match item names such as r01.
        out += fmt::format("{}\"{}{:02}\":{}", out.size() > 1 ? "," : "", letters[l], n, v);
      }
    }
    return out + "}";
  }

  domain::assessment::AssessmentQuestionnaire bundled() { return domain::assessment::load_bundled_questionnaire(); }

  HeaderList admin, teacher, pupil;
};
KW_BOTH_BACKENDS(AssessmentRoutes);

TEST_P(AssessmentRoutes, GuardsAndBodiesReadBeforeThem) {
  const std::string valid_q = json::write(bundled());
  struct Case {
    const char* name;
    std::string method, path;
    HeaderList headers;
    std::optional<std::string> body;
    unsigned status;
    std::string text;  // the error message, or the start of a plain-text rejection
  };
  // The cases without a token show the order of the checks: a body that cannot be parsed gets 400
  // and one of the wrong type 422, while a good body gets 401. A wrong method is answered with 405
  // even for a signed-in pupil.
  const Case cases[] = {
      {"questionnaire without token", "GET", "/api/assessment/questionnaire", {}, {}, 401, kNoToken},
      {"admin get by a pupil", "GET", "/api/admin/assessment/questionnaire", pupil, {}, 401, kPupilAdmin},
      {"admin get by a teacher", "GET", "/api/admin/assessment/questionnaire", teacher, {}, 401, kNotAdmin},
      {"put by a teacher", "PUT", "/api/admin/assessment/questionnaire", teacher, valid_q, 401, kNotAdmin},
      {"put by a pupil", "PUT", "/api/admin/assessment/questionnaire", pupil, valid_q, 401, kPupilAdmin},
      {"put of bad JSON, no token", "PUT", "/api/admin/assessment/questionnaire", {}, "{", 400,
       "Failed to parse the request body as JSON"},
      {"score without token", "POST", "/api/assessment/score", {}, R"({"answers":{}})", 401, kNoToken},
      {"score of bad JSON, no token", "POST", "/api/assessment/score", {}, "[", 400,
       "Failed to parse the request body as JSON"},
      {"score of a fraction, no token", "POST", "/api/assessment/score", {}, R"({"answers":{"r01":2.5}})", 422,
       "Failed to deserialize the JSON body into the target type: answers: 'r01' must be a whole number at line 1"},
      {"progress without token", "POST", "/api/progress/submit", {},
       R"({"schema_version":1,"anonymous_id":"a","completed_career_worlds":[],"visited_professions":[]})", 401,
       kNoToken},
      {"progress of a string version, no token", "POST", "/api/progress/submit", {},
       R"({"schema_version":"1","anonymous_id":"a","completed_career_worlds":[],"visited_professions":[]})", 422,
       "Failed to deserialize the JSON body into the target type: schema_version: "},
      {"score by GET", "GET", "/api/assessment/score", pupil, {}, 405,
       "GET is not allowed for /api/assessment/score"},
      {"progress by PUT", "PUT", "/api/progress/submit", pupil, "{}", 405,
       "PUT is not allowed for /api/progress/submit"},
  };
  for (const auto& c : cases) {
    HeaderList h = c.headers;
    // The content type is added only where there is a body. Without it those requests would be
    // refused for their type, as the text/plain request below is, and never reach the check the
    // case is about.
    if (c.body) h.emplace_back("content-type", "application/json");
    auto a = call(c.method, c.path, h, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (a.content_type == "application/json") {
      EXPECT_EQ(a.error(), c.text) << c.name;
    } else {
      // Only the start of a plain-text rejection is compared, because what follows is the parser's
      // detail about the position.
      EXPECT_THAT(a.body, StartsWith(c.text)) << c.name;
    }
  }
  // This request has no token either, yet it gets 415, so the content type is checked before the
  // session.
  auto wrong_type = call("POST", "/api/assessment/score", {{"content-type", "text/plain"}}, R"({"answers":{}})");
  EXPECT_EQ(wrong_type.status, 415u);
  // The declared length is 1024 * 1024 + 1 = 1048577 bytes, one more than 1 MiB, while the body
  // sent has only two. The header alone is enough for the refusal.
  auto oversize = call("POST", "/api/progress/submit", {{"content-type", "application/json"}, {"content-length", "1048577"}}, "{}");
  EXPECT_EQ(oversize.status, 413u);
  EXPECT_EQ(oversize.error(), "Die Anfrage ist zu gro\u00df.");
}

TEST_P(AssessmentRoutes, FirstReadSeedsThenAdminReplacesWhole) {
  auto first = call("GET", "/api/assessment/questionnaire", pupil);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(first.body, json::write(bundled()));
  // The first read does more than answer with the bundled questionnaire: it also stores it, so
  // later reads and scoring find a row.
  EXPECT_EQ(test::sync(db->get_assessment_questionnaire()), bundled());
  EXPECT_EQ(call("HEAD", "/api/assessment/questionnaire", pupil).status, 200u);

  auto q = bundled();
  q.version = "riasec_v2";
  q.description = "";
  auto put = put_json("/api/admin/assessment/questionnaire", json::write(q), admin);
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(put.body, json::write(q));
  // An empty description is echoed by the save but read back as absent, so the expected value has
  // to change before the stored questionnaire is compared.
  q.description.reset();
  EXPECT_EQ(call("GET", "/api/admin/assessment/questionnaire", admin).body, json::write(q));
  EXPECT_EQ(call("GET", "/api/assessment/questionnaire", teacher).body, json::write(q));

  // A broken rule stores nothing.
  auto short_q = q;
  // One item fewer gives 59 of the 60 required. The changed version makes a wrong write visible,
  // since the stored one must still be riasec_v2 afterwards.
  short_q.items.pop_back();
  short_q.version = "kurz";
  auto refused = put_json("/api/admin/assessment/questionnaire", json::write(short_q), admin);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.error(), "expected 60 items, got 59");
  EXPECT_EQ(test::sync(db->get_assessment_questionnaire())->version, "riasec_v2");

  // The old version is gone for scoring, whatever its answers.
  auto old = post_json("/api/assessment/score", R"({"answers":{"r01":99},"version":"riasec_v1"})", pupil);
  EXPECT_EQ(old.status, 404u);
  EXPECT_EQ(old.error(), "Diesen Fragebogen gibt es nicht: riasec_v1");
}

TEST_P(AssessmentRoutes, ScoresTheWorkedExampleAndLimitsPerSession) {
  auto a = post_json("/api/assessment/score", R"({"answers":)" + worked_answers() + R"(,"version":"riasec_v1"})", pupil);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"version":"riasec_v1","raw":{"A":33,"C":33,"E":13,"I":37,"R":29,"S":41},)"
                    R"("scores":{"A":66.0,"C":66.0,"E":26.0,"I":74.0,"R":58.0,"S":82.0},)"
                    R"("type_code":"SIA","undifferentiated":false,"message":null})");

  // No version is named here, and the request still gets as far as the answers, so the version is
  // optional. One answer out of sixty is too few.
  auto few = post_json("/api/assessment/score", R"({"answers":{"r01":3}})", pupil);
  EXPECT_EQ(few.status, 400u);
  EXPECT_EQ(few.error(), "too few answers to score reliably");
  // The version is compared exactly, so a difference in capitals alone makes it unknown.
  auto case_differs = post_json("/api/assessment/score", R"({"answers":{},"version":"RIASEC_V1"})", pupil);
  EXPECT_EQ(case_differs.error(), "Diesen Fragebogen gibt es nicht: RIASEC_V1");

  // 3 allowed so far; the 21st of this session is refused before any work,
  // a request without a session is not counted, another session goes on.
  post_json("/api/assessment/score", R"({"answers":{}})");
  // The counter starts at 3 for the scored request and the two refused ones, since a refusal uses
  // up the allowance too. The 17 requests here bring the session to 20, and each still gets its
  // ordinary 400.
  for (int i = 3; i < 20; ++i) EXPECT_EQ(post_json("/api/assessment/score", R"({"answers":{}})", pupil).status, 400u);
  auto limited = post_json("/api/assessment/score", R"({"answers":{}})", pupil);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.error(), "Zu viele Fragebogen-Auswertungen. Bitte in ein paar Minuten erneut versuchen.");
  EXPECT_EQ(post_json("/api/assessment/score", R"({"answers":{}})", teacher).status, 400u);
}

TEST_P(AssessmentRoutes, ProgressDigestSignatureAndLimit) {
  // The fields come in another order than in the answer, with a stray space and without
  // exported_at. The reply has them in a fixed order with exported_at as null, so the payload is
  // written anew and not copied from the request.
  const std::string body =
      R"({"visited_professions":["p-1","p-2"], "anonymous_id":"a1","completed_career_worlds":["w1"],"schema_version":1})";
  auto plain = post_json("/api/progress/submit", body, pupil);
  ASSERT_EQ(plain.status, 200u) << plain.body;
  // Without a secret in the state the export still gets its digest, but signature and signed_at
  // are null.
  EXPECT_EQ(plain.body,
            R"({"payload":{"schema_version":1,"anonymous_id":"a1","completed_career_worlds":["w1"],)"
            R"("visited_professions":["p-1","p-2"],"exported_at":null},)"
            R"("digest":"2044193da2aee7afb82d43741bd468dd90acb32e6b7a5c43294b85bcd02a9dad",)"
            R"("signature":null,"signed_at":null})");

  // The same body is sent again with a secret set, so the secret is the only thing that can have
  // added the signature.
  state.progress_secret = "test-secret";
  serve();
  test::LogCapture logs;
  auto signed_answer = post_json("/api/progress/submit", body, pupil).json();
  EXPECT_EQ(signed_answer["signature"], "f62a8350c04902a9859bd53561a1e992263dd9dfe963d40f1ff976d18e3e2c4c");
  EXPECT_TRUE(signed_answer["signed_at"].is_string());
  for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("test-secret")));

  // The version and the blank anonymous_id are both wrong. The version is reported, so it is
  // checked first.
  auto bad = post_json("/api/progress/submit",
                       R"({"schema_version":2,"anonymous_id":" ","completed_career_worlds":[],"visited_professions":[]})",
                       pupil);
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.error(), "unsupported schema_version 2");
  // Refused exports count too: 3 so far, 17 more, then 429.
  for (int i = 3; i < 20; ++i) post_json("/api/progress/submit", "[2,\"a\",[],[],null]", pupil);
  auto limited = post_json("/api/progress/submit", body, pupil);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.error(), "Zu viele Fortschrittsmeldungen. Bitte in ein paar Minuten erneut versuchen.");
}

TEST_P(AssessmentRoutes, AFailedStoreIsAServerError) {
  // The trigger makes each insert into this table fail while reads go on working, so the failure
  // happens in the store step itself. The two backends need different statements for it.
  if (is_sqlite()) {
    script(*db, db::Sql{"CREATE TRIGGER refuse BEFORE INSERT ON assessment_questionnaire "
                                  "BEGIN SELECT RAISE(ABORT, 'store refused'); END;"});
  } else {
    // PostgreSQL triggers call a function, so the function has to be created before the trigger
    // that names it.
    script(*db, db::Sql{"CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN "
                                  "RAISE EXCEPTION 'store refused'; END $$ LANGUAGE plpgsql; "
                                  "CREATE TRIGGER refuse BEFORE INSERT ON assessment_questionnaire "
                                  "FOR EACH ROW EXECUTE FUNCTION refuse();"});
  }
  test::LogCapture logs;
  // The table is still empty, so this read tries to store the bundled questionnaire and fails
  // there. A plain GET can therefore end in a server error.
  auto seeded = call("GET", "/api/assessment/questionnaire", pupil);
  EXPECT_EQ(seeded.status, 500u);
  EXPECT_EQ(seeded.error(), kServerError);
  auto put = put_json("/api/admin/assessment/questionnaire", json::write(bundled()), admin);
  EXPECT_EQ(put.status, 500u);
  EXPECT_EQ(put.error(), kServerError);
  // The second failure has a line of its own only where its cause reads
  // differently: the same cause again is counted, not written.
  auto failed = logs.matching("request failed");
  // This has to be an ASSERT, because the check of failed[0] below would read past the end of an
  // empty list.
  ASSERT_GE(failed.size(), 1u);
  ASSERT_LE(failed.size(), 2u);
  EXPECT_THAT(failed[0], HasSubstr("store refused"));
}

TEST_P(AssessmentRoutes, RecommendRanksTheStoredCatalogue) {
  // Adds a profession to the catalogue with the same description and interest each time, so that
  // only the code, the difficulty and the booth can set the results apart. Without a code its
  // riasec stays unset.
  auto add = [this](std::string slug, std::string title, std::optional<std::string> code, int difficulty,
                    bool booth) {
    domain::profession::Profession p;
    p.slug = std::move(slug);
    p.title = std::move(title);
    p.description = "d";
    p.stats.interest = {domain::profession::InterestTag::Sozial};
    p.stats.difficulty = static_cast<std::uint8_t>(difficulty);
    if (code) p.riasec = domain::profession::ProfessionRiasec{*code};
    if (booth) p.booth = domain::profession::BoothPlacement{};
    test::sync(db->upsert_profession(p));
  };
  // With no professions stored the answer is an empty list and not an error. This request counts
  // towards the session's limit too.
  EXPECT_EQ(post_json("/api/matching/recommend", R"({"profile":{}})", pupil).body, "[]");
  add("pflege", "Pflegefachkraft", "SIA", 3, true);
  add("koch", "Koch", std::nullopt, 1, false);
  add("baecker", "B\u00e4cker", std::nullopt, 5, false);
  const std::string profile =
      R"({"riasec":{"version":"riasec_v1","raw":{},"scores":{"R":58.0,"I":74.0,"A":66.0,"S":82.0,"E":26.0,"C":66.0},)"
      R"("type_code":"SIA","undifferentiated":false},"competence":{"scores":{"Teamf\u00e4higkeit":80,)"
      R"("kommunikation":90,"konfliktl\u00f6sung":40}},"school_track":"Gymnasium"})";
  auto a = post_json("/api/matching/recommend", R"({"profile":)" + profile + R"(,"limit":2})", pupil);
  ASSERT_EQ(a.status, 200u) << a.body;
  // The limit of 2 drops the third profession. Koch and Bäcker differ only in name and difficulty,
  // 1 against 5, and Koch takes second place. The percentage in the reason is the RIASEC match and
  // not the score: Koch has no code, so it shows 0 % and a dash but still scores 32.0.
  EXPECT_EQ(a.body,
            "[{\"slug\":\"pflege\",\"title\":\"Pflegefachkraft\",\"score\":78.4,\"reason\":\"Pflegefachkraft passt "
            "zu dir zu 78 % (RIASEC SIA). Dein Interessenscode: SIA. Deine eingesch\u00e4tzten St\u00e4rken st\u00fctzen "
            "die Empfehlung.\",\"has_booth\":true,\"riasec_code\":\"SIA\"},{\"slug\":\"koch\",\"title\":\"Koch\","
            "\"score\":32.0,\"reason\":\"Koch passt zu dir zu 0 % (RIASEC \u2014). Dein Interessenscode: SIA. Deine "
            "eingesch\u00e4tzten St\u00e4rken st\u00fctzen die Empfehlung.\",\"has_booth\":false,\"riasec_code\":null}]");

  // A limit of 5.0 is refused although its value is whole, because the field takes an integer. The
  // request has no session, so it does not add to the pupil's count below.
  auto bad = post_json("/api/matching/recommend", R"({"profile":{},"limit":5.0})");
  EXPECT_EQ(bad.status, 422u);
  EXPECT_THAT(bad.body, StartsWith("Failed to deserialize the JSON body into the target type: limit: "));
  // 2 allowed so far; the 41st is refused before the catalogue is read.
  for (int i = 2; i < 40; ++i) post_json("/api/matching/recommend", R"({"profile":{}})", pupil);
  auto limited = post_json("/api/matching/recommend", R"({"profile":{}})", pupil);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.error(), "Zu viele Empfehlungsanfragen. Bitte in ein paar Minuten erneut versuchen.");
}

}  // namespace
}  // namespace kw::test::api_assessment
