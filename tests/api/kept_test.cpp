// Answers kept with their content revision: served again while nothing has
// changed, and never once a row has, whoever wrote it. The writes here go
// through a second handle with plain SQL, as another process sharing the
// database (or an operator) would make them.
#include "api/kept.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "support/api_fixture.hpp"

namespace kw::test::api_kept {
namespace {

namespace kept = kw::api::kept;

// A route of a test's own: its rows are its answer's bytes, stored at one
// revision; it notes what revision each read already knew.
struct Stored {
  explicit Stored(std::string b) : bytes(std::move(b)) {}
  std::string bytes;
  // Stays the same through a test, so a second read that is handed this value shows that the table
  // still holds the answer from the first.
  db::ContentRevision revision{"db", 1};
  std::vector<std::optional<db::ContentRevision>> known;

  // Plays the database side of a route. With no revision known, or another one, it hands over the
  // rows; when the known revision is the current one it leaves rows empty, and the table has to
  // serve what it kept.
  Task<db::Revised<std::string>> read(std::optional<db::ContentRevision> k) {
    known.push_back(k);
    db::Revised<std::string> out{revision, std::nullopt};
    if (k != revision) out.rows = bytes;
    co_return out;
  }
  // The read captures this, so the Stored has to outlive the call that uses the route. The last
  // function turns rows into the body, here unchanged, so an answer has exactly the size of the
  // bytes given to the constructor.
  kept::Route<std::string> route(std::string key) {
    return {std::move(key), {}, [this](std::optional<db::ContentRevision> k) { return read(std::move(k)); }, {},
            [](const std::string& rows, std::monostate) { return rows; }};
  }
  // Whether the last read found the answer kept.
  bool was_kept() const { return !known.empty() && known.back() == revision; }
};

// Runs one request against the table. The body is a window into shared bytes, so it is cut out by
// offset and length; std::get throws if the answer has another kind of body.
std::string ask(kept::Answers& table, Stored& stored, std::string key) {
  http::Response res = sync(table.answer(stored.route(std::move(key))));
  const auto& body = std::get<http::SharedBody>(res.body);
  return body.bytes->substr(body.offset, body.length);
}

// The table counts an answer as three times its bytes (its rows beside it).
TEST(KeptTable, AnAnswerOverTheBoundIsServedNotKept) {
  // The second limit is for one answer, the first for the whole table. At three times the bytes,
  // 100 bytes count 300 and just fit, while 101 count 303 and are not kept although 1000 would
  // have room.
  kept::Answers table(kept::Limits{1000, 300});
  Stored small{std::string(100, 's')}, large{std::string(101, 'l')};
  // The second round gives the proof: only then can a read be handed the revision of an answer
  // kept in the first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ask(table, small, "small"), small.bytes);
    EXPECT_EQ(ask(table, large, "large"), large.bytes);
  }
  EXPECT_TRUE(small.was_kept());
  EXPECT_FALSE(large.was_kept());
  EXPECT_EQ(table.held(), 300u);
}

TEST(KeptTable, AFullBudgetDropsTheLeastRecentlyUsed) {
  kept::Answers table(kept::Limits{900, 300});
  Stored a{std::string(100, 'a')}, b{std::string(100, 'b')}, c{std::string(100, 'c')}, d{std::string(100, 'd')};
  ask(table, a, "a");
  ask(table, b, "b");
  ask(table, c, "c");
  ask(table, a, "a");  // a used again: b is now the least recently used
  EXPECT_TRUE(a.was_kept());
  ask(table, d, "d");
  EXPECT_EQ(table.held(), 900u);
  // b has to come last. Asking for it stores it again and pushes out another answer, so if it came
  // first, c, by then the least recently used, would be gone before its own check.
  for (auto [stored, key, kept] : {std::tuple{&a, "a", true}, {&c, "c", true}, {&d, "d", true}, {&b, "b", false}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ask(table, *stored, key), stored->bytes);
    EXPECT_EQ(stored->was_kept(), kept);
  }
}

TEST(KeptTable, TwoTablesNeverSeeEachOthersAnswers) {
  kept::Answers one, two;
  // Both tables are asked under the same key and at the same revision, so a shared store would
  // hand the second caller [1].
  Stored first{"[1]"}, second{"[2]"};
  EXPECT_EQ(ask(one, first, "list"), "[1]");
  EXPECT_EQ(ask(two, second, "list"), "[2]");
  EXPECT_FALSE(second.was_kept());
  EXPECT_EQ(ask(one, first, "list"), "[1]");
  EXPECT_TRUE(first.was_kept());
  EXPECT_EQ(ask(two, second, "list"), "[2]");
  EXPECT_TRUE(second.was_kept());
}

class KeptAnswers : public test::ApiTest {
 protected:
  void SetUp() override {
    test::ApiTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so it has to be
    // asked for here before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    script(*db, db::Sql{R"(
      INSERT INTO halls (slug, title) VALUES ('atrium', 'Atrium');
      INSERT INTO career_worlds (slug, version, content_hash, file_path, uploaded_at)
        VALUES ('werft', '1.0.0', 'h', 'p', '2024-01-01T00:00:00Z');
      INSERT INTO professions (slug, title, description, stats)
        VALUES ('koch', 'Koch', 'd', '{"difficulty":2,"interest":["handwerk"]}');
    )"});
    admin = bearer(staff_session(add_account("chefin", {"admin"}), "chefin", "admin"));
  }
  HeaderList admin;
};
KW_BOTH_BACKENDS(KeptAnswers);

TEST_P(KeptAnswers, AWriteByAnotherHandleIsSeenByTheNextRead) {
  struct Case {
    const char* target;
    bool guarded;
    db::Sql write;
    const char* then;  // in the answer after the write
  };
  // The rows run in this order on one database and their changes add up. A row must not bring in
  // the text that a later one looks for, or the later row's check on its first answer fails.
  const Case cases[] = {
      {"/api/halls", false, db::Sql{"UPDATE halls SET title = 'Foyer'"}, "\"Foyer\""},
      {"/api/halls", false, db::Sql{"INSERT INTO halls (slug, title) VALUES ('dach', 'Dach')"}, "\"dach\""},
      {"/api/professions", false, db::Sql{"UPDATE professions SET title = 'Köchin'"}, "\"Köchin\""},
      {"/api/professions", false,
       db::Sql{"INSERT INTO professions (slug, title, description, stats) "
               "VALUES ('maler', 'Maler', 'd', '{\"difficulty\":1,\"interest\":[\"kreativ\"]}')"},
       "\"maler\""},
      {"/api/professions/koch", false, db::Sql{"UPDATE professions SET description = 'kocht'"}, "\"kocht\""},
      {"/api/career-worlds", true, db::Sql{"UPDATE career_worlds SET version = '2.0.0'"}, "\"2.0.0\""},
      {"/api/assessment/questionnaire", true, db::Sql{"UPDATE assessment_questionnaire SET title = 'Neu'"},
       "\"Neu\""},
      {"/api/admin/assessment/questionnaire", true, db::Sql{"UPDATE assessment_questionnaire SET title = 'Neuer'"},
       "\"Neuer\""},
  };
  auto other = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HeaderList headers = c.guarded ? admin : HeaderList{};
    const Answer first = call("GET", c.target, headers);
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(first.content_type, "application/json");
    const Answer again = call("GET", c.target, headers);
    EXPECT_EQ(again.body, first.body);
    // Without this check the text found after the write could have been there all along.
    EXPECT_EQ(first.body.find(c.then), std::string::npos);

    execute(*other, c.write);
    const Answer changed = call("GET", c.target, headers);
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_NE(changed.body.find(c.then), std::string::npos) << changed.body;
    EXPECT_EQ(call("GET", c.target, headers).body, changed.body);
  }
}

TEST_P(KeptAnswers, ARowThatNoLongerDecodesFailsEvenAfterAKeptAnswer) {
  ASSERT_EQ(call("GET", "/api/professions").status, 200u);
  ASSERT_EQ(call("GET", "/api/professions/koch").status, 200u);
  // An empty object is valid JSON, so the column takes it, but it lacks interest and difficulty
  // and cannot be decoded into stats. The second text is for PostgreSQL, with its cast to jsonb.
  // The handle from open() is a temporary that lives until the end of the statement, which is long
  // enough for the write.
  execute(*open(), db::Sql{"UPDATE professions SET stats = '{}'", "UPDATE professions SET stats = '{}'::jsonb"});
  EXPECT_EQ(call("GET", "/api/professions").status, 500u);
  EXPECT_EQ(call("GET", "/api/professions/koch").status, 500u);
  // Deleting the rows takes the cause away and the routes answer normally again, so a failed read
  // leaves nothing behind that would be served.
  execute(*db, db::Sql{"DELETE FROM professions"});
  EXPECT_EQ(call("GET", "/api/professions").body, "[]");
  EXPECT_EQ(call("GET", "/api/professions/koch").status, 404u);
}

// A teacher's code list is kept with its group's revision: any write to the
// group or its codes is in the next answer, and whether a code's pupil is
// online, which no row says, is asked anew for every answer.
TEST_P(KeptAnswers, ACodeListFollowsEveryWriteAndEverySession) {
  const std::string kim = add_account("kim", {"teacher"});
  const std::string ole = add_account("ole", {"teacher"});
  const HeaderList teacher = bearer(staff_session(kim, "kim", "teacher"));
  // Both groups belong to kim; h is there so that codes can be moved into and out of g.
  execute(*db, db::Sql{"INSERT INTO groups (id, name, created_by, created_at) VALUES ('g', '7b', ?1, 't'), ('h', '8a', ?1, 't')",
                       "INSERT INTO groups (id, name, created_by, created_at) VALUES ('g', '7b', $1, 't'), ('h', '8a', $1, 't')"},
          {db::text(kim)});
  execute(*db,
          db::Sql{"INSERT INTO invite_codes (code, group_id, created_by, created_at, kind) VALUES "
                  "('KLASSE7B', 'g', ?1, 't', 'shared'), ('EINZEL01', 'g', ?1, 't', 'individual'), "
                  "('EINZEL02', 'h', ?1, 't', 'individual')",
                  "INSERT INTO invite_codes (code, group_id, created_by, created_at, kind) VALUES "
                  "('KLASSE7B', 'g', $1, 't', 'shared'), ('EINZEL01', 'g', $1, 't', 'individual'), "
                  "('EINZEL02', 'h', $1, 't', 'individual')"},
          {db::text(kim)});
  const std::string list = "/api/groups/g/invite-codes";
  auto body = [&] {
    const Answer a = call("GET", list, teacher);
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.body;
  };
  struct Case {
    const char* name;
    db::Sql write;
    const char* text;
    bool then;  // whether the answer after the write holds `text`
  };
  // The rows build on each other and cannot be reordered. EINZEL03 is made in the first, revoked
  // in the fifth and moved out in the seventh; EINZEL02 starts in group h, is moved in and then
  // deleted. The text of the revoked row fits EINZEL03, whose count is 0, and not KLASSE7B, whose
  // count is 4 by then.
  const Case cases[] = {
      {"a code made",
       db::Sql{"INSERT INTO invite_codes (code, group_id, created_by, created_at, kind) "
               "SELECT 'EINZEL03', 'g', created_by, 't', 'individual' FROM groups WHERE id = 'g'"},
       "\"EINZEL03\"", true},
      {"a use counted", db::Sql{"UPDATE invite_codes SET use_count = 4 WHERE code = 'KLASSE7B'"},
       "\"use_count\":4", true},
      {"a label set", db::Sql{"UPDATE invite_codes SET label = 'Fenster' WHERE code = 'EINZEL01'"}, "\"Fenster\"",
       true},
      {"a pupil bound", db::Sql{"UPDATE invite_codes SET bound_nickname = 'Mia' WHERE code = 'EINZEL01'"},
       "\"Mia\"", true},
      {"a code revoked", db::Sql{"UPDATE invite_codes SET revoked = NOT revoked WHERE code = 'EINZEL03'"},
       "\"use_count\":0,\"revoked\":true", true},
      {"a code moved in", db::Sql{"UPDATE invite_codes SET group_id = 'g' WHERE code = 'EINZEL02'"},
       "\"EINZEL02\"", true},
      {"a code moved out", db::Sql{"UPDATE invite_codes SET group_id = 'h' WHERE code = 'EINZEL03'"},
       "\"EINZEL03\"", false},
      {"a code deleted", db::Sql{"DELETE FROM invite_codes WHERE code = 'EINZEL02'"}, "\"EINZEL02\"", false},
  };
  auto other = open();  // as another process sharing the database would write
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = body();
    EXPECT_EQ(body(), before);
    execute(*other, c.write);
    const std::string after = body();
    EXPECT_NE(after, before);
    EXPECT_EQ(after.find(c.text) != std::string::npos, c.then) << after;
  }

  // Mia's session: bound by a write, then ended with none.
  const std::string mia = state.auth->create_student_session("Mia", "c", "g", std::string("EINZEL01"));
  // The row holds a digest of the session token, not the token itself, so the bound value has to
  // come from token_digest. The code is shown as online while the session behind that digest is
  // live.
  execute(*other,
          db::Sql{"UPDATE invite_codes SET active_token = ?1 WHERE code = 'EINZEL01'",
                  "UPDATE invite_codes SET active_token = $1 WHERE code = 'EINZEL01'"},
          {db::text(kw::auth::service::token_digest(mia))});
  EXPECT_NE(body().find("\"online\":true"), std::string::npos);
  state.auth->logout(mia);
  EXPECT_EQ(body().find("\"online\":true"), std::string::npos);

  // The group given to another teacher, then gone: refused, whatever was kept.
  execute(*other,
          db::Sql{"UPDATE groups SET created_by = ?1 WHERE id = 'g'", "UPDATE groups SET created_by = $1 WHERE id = 'g'"},
          {db::text(ole)});
  // kim's session is still valid, but the group is now ole's. The list read a moment ago must not
  // be given out on the strength of having been kept.
  EXPECT_EQ(call("GET", list, teacher).status, 403u);
  script(*other, db::Sql{"DELETE FROM invite_codes WHERE group_id = 'g'; DELETE FROM groups WHERE id = 'g'"});
  EXPECT_EQ(call("GET", list, teacher).status, 404u);
}

}  // namespace
}  // namespace kw::test::api_kept
