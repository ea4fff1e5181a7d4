// The questionnaire: its structural check, loading the content file with its
// optional schema, and scoring answers into a profile bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "domain/assessment.hpp"
#include "domain/assessment_json.hpp"
#include "support/env_guard.hpp"
#include "schema/schema.hpp"

namespace kw::test::domain_assessment {
using namespace kw::domain;
using namespace kw::domain::assessment;
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A questionnaire with `per_letter[i]` items of kLetters[i], ids like "R3".
AssessmentQuestionnaire questionnaire(std::array<int, 6> per_letter = {10, 10, 10, 10, 10, 10}, int min = 1,
                                      int max = 5) {
  // The defaults give a valid questionnaire with ten items per letter. Tests change the counts or
  // the scale to break one rule at a time.
  AssessmentQuestionnaire q;
  q.version = "riasec_v1";
  q.title = "Test";
  q.scale = {min, max, {"a", "b"}};
  // Items go in letter by letter, so with ten each the index is 10 * letter + number: items[40] is
  // E0 and items[59] is C9. The validation cases rely on this.
  for (std::size_t l = 0; l < 6; ++l)
    for (int n = 0; n < per_letter[l]; ++n)
      q.items.push_back({std::string(1, kLetters[l]) + std::to_string(n), static_cast<char32_t>(kLetters[l]), "t"});
  return q;
}

// Answers of every item such that each letter's answers add up to its sum
// (spread over its ten items, each from `min` to `max`).
Answers answers_for(std::array<int, 6> sums, int min, int max) {
  // Each sum has to lie between 10 * min and 10 * max. Below that the first answer would fall
  // under the scale, and above it the surplus would be dropped.
  Answers a;
  for (std::size_t l = 0; l < 6; ++l) {
    // Every item gets the minimum first, and only the rest is handed out. A sum of 29 on the scale
    // 1 to 5 leaves 19, which gives the answers 5, 5, 5, 5, 4 and then five times 1.
    int left = sums[l] - 10 * min;
    for (int n = 0; n < 10; ++n) {
      int v = std::min(left, max - min);
      left -= v;
      a[std::string(1, kLetters[l]) + std::to_string(n)] = min + v;
    }
  }
  return a;
}

// An empty result means the questionnaire was accepted. The payload is compared because it is the
// bare reason, without the German sentence that the message puts in front.
std::string load_refusal(const AssessmentQuestionnaire& q) {
  try {
    validate_questionnaire(q);
    return "";
  } catch (const AssessmentError& e) {
    EXPECT_EQ(e.kind(), AssessmentError::Kind::Load);
    return e.payload();
  }
}

TEST(ValidateQuestionnaire, CountsThenLettersThenTensInOrder) {
  struct Case {
    const char* name;
    std::function<void(AssessmentQuestionnaire&)> change;
    std::string expected;
  };
  // The order of the checks shows where a case breaks two rules: the count is reported before a
  // bad letter, and a bad letter before the tens. With 11 R and 9 C both letters are off, but R
  // comes first in letter order. Inverted scales, repeated ids and empty texts pass this check.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"59 items, a bad letter too", [](auto& q) { q.items.pop_back(); q.items[0].dimension = 'x'; },
       "expected 60 items, got 59"},
      {"61 items", [](auto& q) { q.items.push_back(q.items[0]); }, "expected 60 items, got 61"},
      {"lower-case r", [](auto& q) { q.items[3].dimension = 'r'; }, "invalid dimension on R3"},
      {"first bad item named", [](auto& q) { q.items[40].dimension = 'Q'; q.items[50].dimension = 'Z'; },
       "invalid dimension on E0"},
      {"non-ASCII letter", [](auto& q) { q.items[1].dimension = U'\u00c4'; }, "invalid dimension on R1"},
      {"11 R and 9 C", [](auto& q) { q.items[59].dimension = 'R'; }, "dimension R must have exactly 10 items"},
      {"10 R, 9 I, 11 A", [](auto& q) { q.items[10].dimension = 'A'; }, "dimension I must have exactly 10 items"},
      {"inverted scale without labels", [](auto& q) { q.scale = {5, 1, {}}; }, ""},
      {"duplicate ids, empty texts", [](auto& q) { q.items[1].id = q.items[0].id; q.items[2].text = ""; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh questionnaire for every case, since the change is made in place.
    auto q = questionnaire();
    c.change(q);
    EXPECT_EQ(load_refusal(q), c.expected) << c.name;
  }
}

// A content directory of the test's own.
class Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kw-assessment-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "assessment");
    // Points the loader at this directory instead of the bundled content.
    env.set("CONTENT_DIR", dir.string());
  }
  void TearDown() override { fs::remove_all(dir); }

  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the loader opens it. Binary mode keeps the bytes exact, which the invalid UTF-8 case needs.
  void write(const fs::path& rel, std::string_view text) { std::ofstream(dir / rel, std::ios::binary) << text; }
  // JSON is also readable as YAML, so the JSON writer can produce the questionnaire file.
  void write_questionnaire(const AssessmentQuestionnaire& q) { write("assessment/riasec_v1.yaml", json::write(q)); }

  // Returns the bare reason, or an empty string when loading succeeds, and checks on the way that
  // the message is the fixed German sentence followed by that reason.
  std::string refusal() {
    try {
      load_bundled_questionnaire();
      return "";
    } catch (const AssessmentError& e) {
      EXPECT_EQ(e.kind(), AssessmentError::Kind::Load);
      EXPECT_EQ(e.message(), "Der Fragebogen konnte nicht geladen werden: " + e.payload());
      return e.payload();
    }
  }
  std::string file() const { return (dir / "assessment/riasec_v1.yaml").string(); }

  fs::path dir;
  test::EnvGuard env;
};

TEST_F(Loading, EachStepNamesTheQuestionnaireFile) {
  // The steps are provoked in the order the loader takes them: read, UTF-8, parse, decode, then
  // structure. At this point the file does not exist yet.
  EXPECT_EQ(refusal(), "read " + file() + ": No such file or directory");
  // The byte 0xff can't occur in valid UTF-8, so the text is refused before the YAML parser sees
  // it.
  write("assessment/riasec_v1.yaml", "version: \"\xff\"");
  EXPECT_EQ(refusal(), "read " + file() + ": stream did not contain valid UTF-8");
  // The list is never closed, which makes this a syntax error and not a wrong shape.
  write("assessment/riasec_v1.yaml", "items: [\n");
  EXPECT_THAT(refusal(), StartsWith("parse " + file() + ": "));
  // Correct YAML, but a dimension has to be exactly one character. "RR" has two and the empty text
  // in the next case has none, so both fail while decoding.
  write("assessment/riasec_v1.yaml", "version: v\ntitle: t\nscale: {min: 1, max: 5, labels: []}\nitems:\n"
                                     "  - {id: a, dimension: RR, text: t}\n");
  EXPECT_THAT(refusal(), StartsWith("decode " + file() + ": "));
  write("assessment/riasec_v1.yaml", "version: v\ntitle: t\nscale: {min: 1, max: 5, labels: []}\nitems:\n"
                                     "  - {id: a, dimension: \"\", text: t}\n");
  EXPECT_THAT(refusal(), StartsWith("decode " + file() + ": "));
  // This file decodes without trouble and fails only in the structural check, whose reason is
  // given without the file path.
  auto q = questionnaire({10, 10, 10, 10, 10, 9});
  write_questionnaire(q);
  EXPECT_EQ(refusal(), "expected 60 items, got 59");
}

TEST_F(Loading, ReadsObjectOrArrayFormWithAnEmptyScale) {
  auto q = questionnaire();
  // Upper and lower end are swapped and there are no labels; loading must take this as it stands.
  q.scale = {5, 1, {}};
  q.description = "d";
  write_questionnaire(q);
  EXPECT_EQ(load_bundled_questionnaire(), q);
  // The positional form, with a null description.
  q.description.reset();
  std::string items = json::write(q.items);
  // By position a questionnaire is version, title, description, scale, items, and the scale is
  // min, max, labels. The null description must read the same as an absent one.
  write("assessment/riasec_v1.yaml", "[\"riasec_v1\", \"Test\", null, [5, 1, []], " + items + "]");
  EXPECT_EQ(load_bundled_questionnaire(), q);
}

TEST_F(Loading, AnUnusableSchemaIsIgnoredAViolatedOneStopsLoading) {
  write_questionnaire(questionnaire());
  // The schema lies directly in the content directory, not beside the questionnaire in its
  // subdirectory.
  write("assessment_schema.json", "{ not json");
  EXPECT_EQ(refusal(), "");
  fs::remove(dir / "assessment_schema.json");
  // A directory under the schema's name exists but can't be read as a file, which must count as
  // unusable too.
  fs::create_directory(dir / "assessment_schema.json");
  EXPECT_EQ(refusal(), "");
  fs::remove(dir / "assessment_schema.json");
  // Valid JSON but no valid schema, because "type" takes a name or a list of names. It fails when
  // compiled, not when parsed.
  write("assessment_schema.json", R"({"type": 7})");
  EXPECT_EQ(refusal(), "");
  // This schema compiles, and the questionnaire's title "Test" breaks it, so now loading has to
  // stop. The reason names the offending place, /title.
  write("assessment_schema.json", R"({"properties": {"title": {"const": "Anders"}}})");
  EXPECT_THAT(refusal(), StartsWith("schema validation failed for " + file() + ": /title: "));
}

TEST_F(Loading, ContentDirIsTakenExactlyAsSet) {
  // The name differs only by a trailing blank. If the variable were trimmed, the loader would look
  // in the fixture's own directory, which has no questionnaire file, and fail.
  fs::path spaced = dir.string() + " ";
  fs::create_directories(spaced / "assessment");
  std::ofstream(spaced / "assessment/riasec_v1.yaml") << json::write(questionnaire());
  env.set("CONTENT_DIR", spaced.string());
  EXPECT_EQ(content_dir(), spaced);
  EXPECT_EQ(load_bundled_questionnaire().items.size(), 60u);

  // Empty: relative to the working directory.
  env.set("CONTENT_DIR", "");
  EXPECT_EQ(content_dir(), fs::path());
  auto here = fs::current_path();
  // The working directory belongs to the whole process, so it is put back below, before this
  // directory is deleted and other tests run.
  fs::current_path(spaced);
  EXPECT_EQ(load_bundled_questionnaire().items.size(), 60u);
  fs::current_path(here);
  // This directory stands next to the fixture's own and not inside it, so TearDown would leave it
  // behind.
  fs::remove_all(spaced);
}

TEST(BundledQuestionnaire, LoadsAndItsSchemaIsUsable) {
  test::EnvGuard env;
  // With the variable unset, the loader falls back to its default directory.
  env.set("CONTENT_DIR", std::nullopt);
  auto q = load_bundled_questionnaire();
  EXPECT_EQ(q.items.size(), 60u);
  EXPECT_EQ(q.scale.min, 1);
  EXPECT_EQ(q.scale.max, 5);
  EXPECT_EQ(q.scale.labels.size(), 5u);
  // Ten items per letter, in letter order: items 0 to 9 must have the first letter, 10 to 19 the
  // second, and so on. The structural check counts the letters but does not look at their order.
  for (std::size_t i = 0; i < q.items.size(); ++i)
    EXPECT_EQ(q.items[i].dimension, static_cast<char32_t>(kLetters[i / 10])) << q.items[i].id;

  // A schema that does not compile would be skipped without a word, so make
  // sure the bundled one compiles and catches what it is meant to.
  std::ifstream in(content_dir() / "assessment_schema.json");
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto validator = schema::Validator::compile(nlohmann::json::parse(text));
  auto value = nlohmann::json::parse(json::write(q));
  EXPECT_TRUE(validator.is_valid(value));
  value["items"][0]["dimension"] = "RI";
  EXPECT_FALSE(validator.is_valid(value));
  // Built anew, so that the bad dimension from above can't be what makes this one fail.
  value = nlohmann::json::parse(json::write(q));
  // One more than the largest signed 32-bit value, which the schema has to refuse.
  value["scale"]["max"] = 2147483648LL;
  EXPECT_FALSE(validator.is_valid(value));
}

TEST(ScoreWith, WorkedExample) {
  // A score is the letter's sum divided by ten times the scale's maximum, times 100: S has 41 /
  // 50, so 82. A and C tie at 66, and A wins the third place because it comes earlier in R, I, A,
  // S, E, C.
  auto profile = score_with(questionnaire(), answers_for({29, 37, 33, 41, 13, 33}, 1, 5));
  EXPECT_EQ(profile.version, "riasec_v1");
  EXPECT_EQ(profile.type_code, "SIA");
  EXPECT_FALSE(profile.undifferentiated);
  EXPECT_FALSE(profile.message);
  // Pins the exact text: the letters are sorted by alphabet rather than in questionnaire order,
  // sums are whole numbers, scores keep ".0", and absent values are written as null.
  EXPECT_EQ(json::write(profile),
            R"({"version":"riasec_v1","raw":{"A":33,"C":33,"E":13,"I":37,"R":29,"S":41},)"
            R"("scores":{"A":66.0,"C":66.0,"E":26.0,"I":74.0,"R":58.0,"S":82.0},)"
            R"("type_code":"SIA","undifferentiated":false,"message":null})");
}

TEST(ScoreWith, BoundariesOfTheSpreadTiesAndCounts) {
  // With the scale 0 to 2 the denominator is 20: 4 and 1 score 20.0 and 5.0,
  // exactly 15.0 apart in binary32, while 3 and 0 score 15.000001 and 0.0.
  struct Case {
    const char* name;
    std::array<int, 6> sums;
    std::optional<std::string> type_code;
  };
  const Case cases[] = {
      {"spread exactly 15.0", {4, 1, 2, 3, 2, 2}, std::nullopt},
      {"spread one ulp above 15.0", {3, 0, 1, 1, 1, 1}, "RAS"},
      {"spread 14.999998", {9, 6, 7, 7, 7, 7}, std::nullopt},
      {"every answer equal", {10, 10, 10, 10, 10, 10}, std::nullopt},
      {"A and C tied for the top", {0, 2, 20, 10, 1, 20}, "ACS"},
      {"all tied but R", {9, 19, 19, 19, 19, 19}, "IAS"},
  };
  for (const auto& c : cases) {
    auto p = score_with(questionnaire({10, 10, 10, 10, 10, 10}, 0, 2), answers_for(c.sums, 0, 2));
    EXPECT_EQ(p.type_code, c.type_code) << c.name;
    // The code, the flag and the message go together: without a code the flag is set and a message
    // is present, otherwise neither.
    EXPECT_EQ(p.undifferentiated, !c.type_code) << c.name;
    EXPECT_EQ(p.message.has_value(), !c.type_code) << c.name;
  }
  // The order of the arithmetic matters. 3 / 20 is rounded in binary32 first, and times 100 that
  // gives 15.000001, whereas 3 * 100 / 20 would be exactly 15 and change the outcome at the
  // boundary.
  EXPECT_EQ(score_with(questionnaire({10, 10, 10, 10, 10, 10}, 0, 2), answers_for({3, 0, 0, 0, 0, 0}, 0, 2)).scores["R"],
            15.000001f);
  // Every letter scores 60, so the spread is 0 and the fixed message appears.
  auto even = score_with(questionnaire(), answers_for({30, 30, 30, 30, 30, 30}, 1, 5));
  EXPECT_EQ(even.message, "Deine Interessen sind breit gestreut \u2014 wir zeigen dir deshalb eine breitere Auswahl.");
  // (17 / 30) * 100 in binary32.
  auto thirds = score_with(questionnaire({10, 10, 10, 10, 10, 10}, 0, 3), answers_for({17, 0, 0, 0, 0, 0}, 0, 3));
  // The score is written with the shortest digits that give back the same binary32 value, not with
  // the longer digits of a double.
  EXPECT_THAT(json::write(thirds), HasSubstr("\"R\":56.666668"));
}

// Looks at the full message, unlike the load helper, because refused answers are a BadRequest
// whose text is meant to be exactly this.
std::string score_refusal(const AssessmentQuestionnaire& q, const Answers& a) {
  try {
    score_with(q, a);
    return "";
  } catch (const AssessmentError& e) {
    EXPECT_EQ(e.kind(), AssessmentError::Kind::BadRequest);
    return e.message();
  }
}

TEST(ScoreWith, AnswersOutOfScaleAndTooFew) {
  auto q = questionnaire();
  Answers thirty;
  for (std::size_t i = 0; i < 30; ++i) thirty[q.items[i].id] = 3;
  EXPECT_EQ(score_refusal(q, thirty), "");
  auto twenty_nine = thirty;
  twenty_nine.erase(q.items[0].id);
  // An unknown id is neither counted nor checked against the scale: it does not lift 29 to 30, and
  // its 99 is not reported.
  twenty_nine["not-an-item"] = 99;  // ignored
  EXPECT_EQ(score_refusal(q, twenty_nine), "too few answers to score reliably");

  auto edges = answers_for({10, 50, 30, 30, 30, 30}, 1, 5);
  EXPECT_EQ(score_refusal(q, edges), "");
  edges["I4"] = 6;
  // I4 is wrong as well, and it was set first and sorts first. R2 is the one reported because the
  // items are walked in questionnaire order.
  edges["R2"] = 0;
  EXPECT_EQ(score_refusal(q, edges), "answer for `R2` out of scale");

  // A letter with no answers is there with 0 in both maps.
  auto p = score_with(q, thirty);
  EXPECT_EQ(p.raw.at("C"), 0);
  EXPECT_EQ(p.scores.at("C"), 0.0f);
  EXPECT_EQ(p.raw.size(), 6u);
  EXPECT_EQ(p.scores.size(), 6u);

  // An answer counts once per item carrying its id.
  auto twice = questionnaire();
  // Items 0 and 1 now share the id R0, so the answer given for R1 belongs to no item any more.
  twice.items[1].id = twice.items[0].id;
  auto a = answers_for({10, 10, 10, 10, 10, 10}, 1, 5);
  a[twice.items[0].id] = 4;
  // The answer 4 counts for both items and the other eight give 1 each: 4 + 4 + 8 = 16.
  EXPECT_EQ(score_with(twice, a).raw.at("R"), 16);
}

TEST(ScoreWith, ScalesNearThe32BitLimitDoNotWrap) {
  const int top = 2147483647;
  auto q = questionnaire({10, 10, 10, 10, 10, 10}, 0, top);
  Answers a;
  // All ten R items get the largest answer, so their sum is ten times the 32-bit limit. Both the
  // sum and the denominator 10 * max need a wider type.
  for (const auto& item : q.items) a[item.id] = item.dimension == 'R' ? top : 0;
  auto p = score_with(q, a);
  // The LL suffix widens the product before multiplying; in plain int the expected value itself
  // would overflow.
  EXPECT_EQ(p.raw.at("R"), 10LL * top);
  EXPECT_EQ(p.scores.at("R"), 100.0f);
  EXPECT_EQ(p.type_code, "RIA");
  EXPECT_THAT(json::write(p), HasSubstr("\"R\":21474836470"));

  // A negative maximum gives the denominator 1, not a negative one.
  auto negative = questionnaire({10, 10, 10, 10, 10, 10}, -5, -1);
  auto low = score_with(negative, answers_for({-10, -10, -10, -10, -10, -10}, -1, -1));
  // The sum is -10, and ten times the maximum would also be -10, giving a score of +100. With the
  // denominator held at 1, the result is -10 * 100 = -1000.
  EXPECT_EQ(low.scores.at("R"), -1000.0f);
}

// What the score request reader makes of an answers value.
std::string read_answers(const std::string& answers) {
  try {
    // The text put in front of the answers is 11 characters long, so every column in the expected
    // errors is shifted by 11.
    auto r = json::read<ScoreRequest>(R"({"answers":)" + answers + "}");
    std::string out;
    // Only "a" and "b" are listed, in this fixed order whatever the map's own, each followed by a
    // blank.
    for (const char* key : {"a", "b"})
      if (r.answers.count(key)) out += std::string(key) + "=" + std::to_string(r.answers.at(key)) + " ";
    return out;
  } catch (const json::DataError& e) {
    return e.path() + ": " + e.reason();
  }
}

TEST(ScoreRequest, AnswersMustBeWholeNumbers) {
  // Whole values may be written as 3.0 or 3e0, and values beyond 32 bits are clamped to the
  // limits. A trace as small as 1e-17 counts as 0, but 1.0000000000000004 is refused. A repeated
  // key keeps its last value, so a bad first one does no harm. The errors point at the closing
  // brace: {"a":2.5} has 9 characters, and 11 + 9 is column 20.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":3,"b":3.0})", "a=3 b=3 "},
      {R"({"a":3e0,"b":-0.0})", "a=3 b=0 "},
      {R"({"a":1e-17})", "a=0 "},
      {R"({"a":1e10,"b":-1e10})", "a=2147483647 b=-2147483648 "},
      {R"({"a":18446744073709551615})", "a=2147483647 "},
      {R"({"a":"3","a":4})", "a=4 "},
      {R"({"a":2.5})", "answers: 'a' must be a whole number at line 1 column 20"},
      {R"({"a":"3"})", "answers: 'a' must be a number at line 1 column 20"},
      {R"({"x\"y":null})", "answers: 'x\"y' must be a number at line 1 column 24"},
      {R"({"a":3,"a":3.5})", "answers: 'a' must be a whole number at line 1 column 26"},
      {R"({"a":1.0000000000000004})", "answers: 'a' must be a whole number at line 1 column 35"},
      {R"([1])", "answers: invalid type: sequence, expected a map at line 1 column 11"},
  };
  for (const auto& [answers, expected] : cases) EXPECT_EQ(read_answers(answers), expected) << answers;
}

TEST(ScoreRequest, RecordShapes) {
  // A null version reads like an absent one, and unknown fields are skipped.
  EXPECT_EQ(json::read<ScoreRequest>(R"({"answers":{},"version":null,"other":1})").version, std::nullopt);
  EXPECT_EQ(json::read<ScoreRequest>(R"([{"a":1},"v2"])").version, "v2");
  // In the positional form the trailing version may be left out, while an empty list is refused
  // below because the answers are required.
  EXPECT_EQ(json::read<ScoreRequest>(R"([{"a":1}])").answers.at("a"), 1);
  // A repeated field of the record itself is an error, unlike a repeated key inside the answers,
  // where the last one wins.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"version":"v"})", "missing field `answers`"},
      {R"([])", "invalid length 0, expected struct ScoreRequest with 2 elements"},
      {R"({"answers":{},"answers":{}})", "duplicate field `answers`"},
      {R"("x")", "expected struct ScoreRequest"},
  };
  for (const auto& [body, expected] : refused) {
    try {
      json::read<ScoreRequest>(body);
      ADD_FAILURE() << body;
    } catch (const json::DataError& e) {
      EXPECT_THAT(e.message(), HasSubstr(expected)) << body;
    }
  }
}

TEST(RiasecProfile, ReadBackAsSent) {
  // The code and the message are optional. The map keys are not held to the six letters, so a
  // lower-case "r" is kept, and 1e39 is beyond binary32 and becomes infinity instead of an error.
  auto p = json::read<RiasecProfile>(R"({"version":"v","raw":{"R":1},"scores":{"r":1e39,"S":2},"undifferentiated":true})");
  EXPECT_FALSE(p.type_code);
  EXPECT_FALSE(p.message);
  EXPECT_TRUE(std::isinf(p.scores.at("r")));
  // The positional form needs all six values, even those that may be null: the list here has five
  // and is refused. Sums must be whole numbers, while scores may have fractions.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"version":"v","raw":{},"scores":{}})", "missing field `undifferentiated`"},
      {R"({"version":"v","raw":{"R":2.5},"scores":{},"undifferentiated":false})", "'R' must be a whole number"},
      {R"(["v",{},{},null,false])", "struct RiasecProfile with 6 elements"},
      {R"({"version":"v","version":"w","raw":{},"scores":{},"undifferentiated":false})", "duplicate field `version`"},
  };
  for (const auto& [body, expected] : refused) {
    try {
      json::read<RiasecProfile>(body);
      ADD_FAILURE() << body;
    } catch (const json::DataError& e) {
      EXPECT_THAT(e.message(), HasSubstr(expected)) << body;
    }
  }
}

}  // namespace
}  // namespace kw::test::domain_assessment
