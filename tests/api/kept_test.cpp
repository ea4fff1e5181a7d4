// Answers kept with their content revision: served again while nothing has
// changed, and never once a row has, whoever wrote it. The writes here go
// through a second handle with plain SQL, as another process sharing the
// database (or an operator) would make them.
#include "api/kept.hpp"

#include <gtest/gtest.h>

#include "support/api_fixture.hpp"

namespace kw::test::api_kept {
namespace {

class KeptAnswers : public test::ApiTest {
 protected:
  void SetUp() override {
    test::ApiTest::SetUp();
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
  execute(*open(), db::Sql{"UPDATE professions SET stats = '{}'", "UPDATE professions SET stats = '{}'::jsonb"});
  EXPECT_EQ(call("GET", "/api/professions").status, 500u);
  EXPECT_EQ(call("GET", "/api/professions/koch").status, 500u);
  execute(*db, db::Sql{"DELETE FROM professions"});
  EXPECT_EQ(call("GET", "/api/professions").body, "[]");
  EXPECT_EQ(call("GET", "/api/professions/koch").status, 404u);
}

}  // namespace
}  // namespace kw::test::api_kept
