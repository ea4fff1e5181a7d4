// The questionnaire and advisor-settings rows, on both backends.
#include "db/orientierung.hpp"
#include "domain/ai_settings.hpp"
#include "support/scratch_db.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

using domain::assessment::AssessmentItem;
using domain::assessment::AssessmentQuestionnaire;

// Checks that questionnaire and advisor settings survive a round trip through the store, and that
// stored values of the wrong form are reported as errors. Typed values go in through the upsert
// calls and come back through the getters, while raw SQL beside them inspects or damages the
// stored columns. The fixture cases run on SQLite and PostgreSQL, and is_sqlite() guards the
// expectations that hold for one backend only. Each table holds one row, so a second upsert has to
// replace it and not add another.
class DbQuestionnaire : public StoreTest {
 protected:
  static AssessmentQuestionnaire sample() {
    AssessmentQuestionnaire q;
    q.version = "riasec_v1";
    q.title = "Was interessiert dich?";
    q.description = "  ";
    // INT_MIN is written as a subtraction because 2147483648 does not fit an int before the minus
    // sign is applied. The labels add a non-ASCII letter and embedded quotes, which the JSON
    // writer must escape.
    q.scale = {-2147483647 - 1, 2147483647, {"nie", "\u00f6fter", "immer \"gern\""}};
    // The repeated id "r1" and the empty text must both survive: items are an ordered list, not
    // keyed by id.
    q.items = {{"r1", U'R', "Ich baue gern."}, {"x", U'\u00c4', ""}, {"r1", U'R', "zweimal"}};
    return q;
  }
  // Overwrites the JSON columns past the typed writer. It needs an earlier upsert, since an UPDATE
  // without a row changes nothing. The jsonb casts mean that the text must still be valid JSON on
  // PostgreSQL, so only its shape can be wrong.
  void corrupt(const char* scale, const char* items) {
    static constexpr Sql kSet{"UPDATE assessment_questionnaire SET scale = ?1, items = ?2 WHERE id = 1",
                              "UPDATE assessment_questionnaire SET scale = $1::jsonb, items = $2::jsonb WHERE id = 1"};
    execute(*db, kSet, {text(scale), text(items)});
  }
};
KW_BOTH_BACKENDS(DbQuestionnaire);

TEST_P(DbQuestionnaire, WrittenWholeAndReadBackEqual) {
  EXPECT_FALSE(sync(db->get_assessment_questionnaire()));
  auto q = sample();
  sync(db->upsert_assessment_questionnaire(q, "2026-01-01T00:00:00+00:00"));
  EXPECT_EQ(sync(db->get_assessment_questionnaire()), q);

  // A second write replaces every column of the one row.
  q.version = "v2";
  // An absent description is stored as an empty string and read back as absent, whereas the two
  // blanks from sample() come back as they were.
  q.description.reset();
  q.items.pop_back();
  sync(db->upsert_assessment_questionnaire(q, "2026-01-02T00:00:00+00:00"));
  EXPECT_EQ(sync(db->get_assessment_questionnaire()), q);
  auto rows = query(*db, Sql{"SELECT description, updated_at, scale FROM assessment_questionnaire"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.row(0).text(0), "");
  EXPECT_EQ(rows.row(0).text(1), "2026-01-02T00:00:00+00:00");
  // The exact text is compared on SQLite only, because jsonb keeps neither the spacing nor the key
  // order of its input.
  if (is_sqlite()) {
    EXPECT_EQ(rows.row(0).text(2), R"({"min":-2147483648,"max":2147483647,"labels":["nie","öfter","immer \"gern\""]})");
  }

  q.description = "";
  sync(db->upsert_assessment_questionnaire(q, "t"));
  EXPECT_FALSE(sync(db->get_assessment_questionnaire())->description);
}

TEST_P(DbQuestionnaire, StoredJsonOfTheWrongShapeIsAJsonError) {
  sync(db->upsert_assessment_questionnaire(sample(), "t"));
  // In order: items that are an object instead of an array, a dimension of two characters, a
  // missing dimension, a max one above the int range, and a missing max.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"min":1,"max":5,"labels":[]})", R"({"id":"a","dimension":"R","text":"t"})"},
      {R"({"min":1,"max":5,"labels":[]})", R"([{"id":"a","dimension":"RI","text":"t"}])"},
      {R"({"min":1,"max":5,"labels":[]})", R"([{"id":"a","text":"t"}])"},
      {R"({"min":1,"max":2147483648,"labels":[]})", R"([])"},
      {R"({"min":1,"labels":[]})", R"([])"},
  };
  for (const auto& [scale, items] : cases) {
    corrupt(scale, items);
    KW_EXPECT_DB_ERROR(sync(db->get_assessment_questionnaire()), DbError::Kind::Json);
  }
  // Members the reader does not know are skipped.
  corrupt(R"({"min":1,"max":5,"labels":["a"],"extra":true})", R"([{"id":"a","dimension":"R","text":"t","x":1}])");
  auto q = sync(db->get_assessment_questionnaire());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->items, (std::vector<AssessmentItem>{{"a", U'R', "t"}}));
}

TEST(DecodeQuestionnaire, SqliteTextMustBeOneValue) {
  // Whitespace after the JSON value is accepted, here a blank and a newline, but the "x" in the
  // second call makes the decoder throw.
  auto q = orientierung::decode_questionnaire("v", "t", "", "{\"min\":1,\"max\":5,\"labels\":[]} \n", "[]");
  EXPECT_FALSE(q.description);
  try {
    orientierung::decode_questionnaire("v", "t", "d", "{\"min\":1,\"max\":5,\"labels\":[]} x", "[]");
    ADD_FAILURE();
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbError::Kind::Json);
  }
}

using domain::ai_settings::AiSettings;

class DbAiSettings : public StoreTest {};
KW_BOTH_BACKENDS(DbAiSettings);

// Compares field by field with non-fatal checks, so one run reports every field that differs. A
// field added to AiSettings goes unchecked until it is listed here.
void expect_same(const AiSettings& a, const AiSettings& b) {
  EXPECT_EQ(a.enabled, b.enabled);
  EXPECT_EQ(a.provider, b.provider);
  EXPECT_EQ(a.base_url, b.base_url);
  EXPECT_EQ(a.model, b.model);
  EXPECT_EQ(a.api_key, b.api_key);
  EXPECT_EQ(a.system_prompt, b.system_prompt);
}

TEST_P(DbAiSettings, AWriteReplacesTheOneRowWithTextsUnchanged) {
  EXPECT_FALSE(sync(db->get_ai_settings()));

  // The capitals, the surrounding blanks and the final newline would expose any trimming or case
  // folding on the way in or out.
  AiSettings first{"OpenAI", "https://api.example/v1/", " m ", "sk-1", "  Sei nett.\n", true};
  sync(db->upsert_ai_settings(first, "2026-01-01T00:00:00+00:00"));
  auto read = sync(db->get_ai_settings());
  ASSERT_TRUE(read);
  expect_same(*read, first);

  // Empty texts must overwrite the earlier ones; an upsert that skipped empty values would leave
  // parts of the first row behind.
  AiSettings second{"noop", "", "", "", "", false};
  sync(db->upsert_ai_settings(second, "2026-01-02T00:00:00+00:00"));
  read = sync(db->get_ai_settings());
  ASSERT_TRUE(read);
  expect_same(*read, second);
  auto rows = query(*db, Sql{"SELECT updated_at FROM ai_settings"});
  EXPECT_EQ(texts(rows), std::vector<std::string>{"2026-01-02T00:00:00+00:00"});
}

TEST_P(DbAiSettings, EnabledIsStoredInEachBackendsOwnForm) {
  sync(db->upsert_ai_settings(AiSettings{"openai", "", "", "k", "", true}, "t"));
  // The cast shows the column's own type: an integer gives "1", a boolean gives "true".
  auto stored = query(*db, Sql{"SELECT CAST(enabled AS TEXT) FROM ai_settings"});
  EXPECT_EQ(texts(stored), std::vector<std::string>{is_sqlite() ? "1" : "true"});
  if (is_sqlite()) {
    // Any non-zero integer counts as enabled, so 2 reads as true just as 1 does.
    execute(*db, Sql{"UPDATE ai_settings SET enabled = 2"});
    EXPECT_TRUE(sync(db->get_ai_settings())->enabled);
    execute(*db, Sql{"UPDATE ai_settings SET enabled = 0"});
    EXPECT_FALSE(sync(db->get_ai_settings())->enabled);
  }
}

TEST_P(DbAiSettings, AColumnThatDoesNotDecodeFailsTheRead) {
  // Names only id and updated_at, so the read shows what a row looks like when no settings were
  // ever supplied.
  execute(*db, Sql{"INSERT INTO ai_settings (id, updated_at) VALUES (1, 't')"});
  auto defaults = sync(db->get_ai_settings());
  ASSERT_TRUE(defaults);
  expect_same(*defaults, AiSettings{"noop", "", "", "", "", false});
  // PostgreSQL accepts 'yes' as a boolean literal, so this value is only undecodable on SQLite.
  if (is_sqlite()) {
    // SQLite lets text into the integer column; reading it is refused.
    execute(*db, Sql{"UPDATE ai_settings SET enabled = 'yes'"});
    KW_EXPECT_DB_ERROR(sync(db->get_ai_settings()), DbError::Kind::Sql);
  }
}

}  // namespace
}  // namespace kw::test
