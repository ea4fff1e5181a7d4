// Matching: vectors, cosine, competence overlap, weights, clamping,
// rounding, the tie order and the reasons, to the last bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "domain/matching.hpp"
#include "domain/matching_json.hpp"
#include "domain/profession.hpp"

namespace kw::test::domain_matching {
using namespace kw::domain;
using namespace kw::domain::matching;
namespace {

using profession::InterestTag;
using profession::Profession;
using ::testing::HasSubstr;

// Difficulty defaults to 3, the neutral value: scores lose 5 points for each step away from it in
// either direction. Without a code the profession has no RIASEC part at all.
Profession prof(std::string slug, std::optional<std::string> code, int difficulty = 3,
                std::vector<InterestTag> tags = {}, bool booth = false) {
  Profession p;
  // Reads the slug, so it has to stay before the line that moves the slug away.
  p.title = slug == "pflege" ? "Pflegefachkraft" : "Beruf " + slug;
  p.slug = std::move(slug);
  p.stats.interest = std::move(tags);
  // Narrowed to one byte, so test values must lie between 0 and 255.
  p.stats.difficulty = static_cast<std::uint8_t>(difficulty);
  if (code) p.riasec = profession::ProfessionRiasec{*code};
  if (booth) p.booth = profession::BoothPlacement{};
  return p;
}

// The pupil behind the worked numbers below. The scores form the vector that is compared. The type
// code is just quoted in the reason and does not influence the similarity.
assessment::RiasecProfile worked_riasec() {
  assessment::RiasecProfile r;
  r.version = "riasec_v1";
  r.scores = {{"R", 58.0f}, {"I", 74.0f}, {"A", 66.0f}, {"S", 82.0f}, {"E", 26.0f}, {"C", 66.0f}};
  r.type_code = "SIA";
  return r;
}

// An absent half is passed as nullopt, which differs from a present but empty one in type, though
// recommend treats both as missing.
RecommendRequest with(std::optional<assessment::RiasecProfile> riasec, std::optional<CompetenceProfile> comp,
                      std::uint64_t limit = 10) {
  RecommendRequest r;
  r.profile.riasec = std::move(riasec);
  r.profile.competence = std::move(comp);
  r.limit = limit;
  return r;
}

TEST(Matching, WorkedExampleBothHalves) {
  const std::vector<Profession> catalogue = {prof("pflege", "SIA", 3, {InterestTag::Sozial}, true)};
  CompetenceProfile comp{{{"Teamf\u00e4higkeit", 80.0f}, {"kommunikation", 90.0f}, {"konfliktl\u00f6sung", 40.0f}}};
  EXPECT_EQ(cosine_similarity(code_to_vector("SIA"), code_to_vector("SIA")), 1.0f);
  // The order of the letters is R, I, A, S, E, C. SIA becomes {0, 67, 33, 100, 0, 0}, so the dot
  // product is 74 x 67 + 66 x 33 + 82 x 100 = 15336. Divided by the lengths, about 157.96 and
  // 124.81, this gives 0.77786. The comparison is exact, so a change in the order of the float
  // operations can break it.
  LetterVector pupil = {58.0f, 74.0f, 66.0f, 82.0f, 26.0f, 66.0f};
  EXPECT_EQ(cosine_similarity(pupil, code_to_vector("SIA")), 0.7778638f);
  // Competence alone at difficulty 3: 20 + 80 x the mean rating (0.9 + 0.8 + 0.4) / 3.
  EXPECT_EQ(recommend(catalogue, with(std::nullopt, comp)).at(0).score, 76.0f);

  // With both halves the score lies between the competence score of 76.0 and the interest score of
  // 82.2. The 78 % in the reason is the similarity of 0.7778 and not the score of 78.4. The
  // strengths sentence appears because the mean rating of 0.7 is above its threshold.
  auto out = recommend(catalogue, with(worked_riasec(), comp));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::write(out),
            "[{\"slug\":\"pflege\",\"title\":\"Pflegefachkraft\",\"score\":78.4,\"reason\":\"Pflegefachkraft passt zu "
            "dir zu 78 % (RIASEC SIA). Dein Interessenscode: SIA. Deine eingesch\u00e4tzten St\u00e4rken st\u00fctzen "
            "die Empfehlung.\",\"has_booth\":true,\"riasec_code\":\"SIA\"}]");
}

TEST(Matching, WorkedExampleInterestsOnly) {
  // Each score is 20 + 80 x similarity, less 5 per difficulty step from 3. For a that is 20 + 80 x
  // 0.77786 = 82.2, and c has the same code at difficulty 5, so 72.2. For d, RIC gives 12936 /
  // 19715.6 = 0.6561, so 72.5 less 5 is 67.5. Without a code the similarity is 0, and the
  // deduction for g and h is lifted back to the floor of 20.0.
  const std::vector<Profession> catalogue = {prof("a", "SIA"), prof("b", "CRS"), prof("c", "SIA", 5),
                                             prof("d", "RIC", 2), prof("e", "ASE", 1), prof("f", "ECS", 4),
                                             prof("g", std::nullopt, 1), prof("h", std::nullopt, 5)};
  auto out = recommend(catalogue, with(worked_riasec(), std::nullopt));
  std::vector<std::pair<std::string, float>> got;
  for (const auto& r : out) got.emplace_back(r.slug, r.score);
  // g and h tie at 20.0 and are ordered by the hash of their slugs.
  const bool g_first = recommend({prof("g", std::nullopt), prof("h", std::nullopt)}, with(worked_riasec(), {}))[0].slug == "g";
  EXPECT_EQ(got, (std::vector<std::pair<std::string, float>>{{"a", 82.2f}, {"b", 73.5f}, {"c", 72.2f},
                                                             {"d", 67.5f}, {"e", 62.6f}, {"f", 54.5f},
                                                             {g_first ? "g" : "h", 20.0f},
                                                             {g_first ? "h" : "g", 20.0f}}));
  // Either of the tied professions may stand here, so the text is built from its slug. A dash
  // takes the place of the missing code.
  EXPECT_EQ(out[6].reason, "Beruf " + out[6].slug + " passt zu dir zu 0 % (RIASEC \u2014). Dein Interessenscode: SIA.");
  EXPECT_FALSE(out[6].riasec_code);
  EXPECT_FALSE(out[6].has_booth);
}

TEST(Matching, CodeToVector) {
  const std::pair<std::string, LetterVector> cases[] = {
      {"SIA", {0, 67, 33, 100, 0, 0}},   {"sia", {0, 67, 33, 100, 0, 0}},  {"SSI", {0, 33, 0, 67, 0, 0}},
      {"S-I", {0, 33, 0, 100, 0, 0}},    {"RIASEC", {100, 67, 33, 0, 0, 0}}, {"", {}},
      {"XYZ", {}},                       {"\u00c4SI", {0, 33, 0, 67, 0, 0}}, {"\u00dfs", {0, 0, 0, 67, 0, 0}},
      {" SI", {0, 33, 0, 67, 0, 0}},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(code_to_vector(code), expected) << code;
}

TEST(Matching, CompetenceNamesAndRatings) {
  struct Case {
    const char* name;
    std::map<std::string, float> scores;
    std::vector<InterestTag> tags;
    float overlap;  // the mean clamped rating of the tags' names, 0.5 when none is rated
  };
  // A tag stands for a set of competence names, and the mean runs over the rated ones: 70 and 10
  // give (0.7 + 0.1) / 2 = 0.4. Ratings are clamped to 0 to 100 before averaging, so 150 and -20
  // give 0.5. A name shared by two tags counts once. In the exact-key case the capitalised key
  // sorts first in the map, so taking the first case-insensitive match would give 0.1 instead of
  // 0.9.
  const Case cases[] = {
      {"upper case key", {{"KOMMUNIKATION", 50.0f}}, {InterestTag::Kreativ}, 0.5f},
      {"capitalised key", {{"Kommunikation", 70.0f}, {"kreativit\u00e4t", 10.0f}}, {InterestTag::Kreativ}, 0.4f},
      {"non-ASCII lower-casing", {{"KREATIVIT\u00c4T", 30.0f}}, {InterestTag::Kreativ}, 0.3f},
      {"exact key before a case-folded one", {{"Kommunikation", 10.0f}, {"kommunikation", 90.0f}},
       {InterestTag::Kreativ}, 0.9f},
      {"above 100 and below 0", {{"kreativit\u00e4t", 150.0f}, {"kommunikation", -20.0f}}, {InterestTag::Kreativ}, 0.5f},
      {"infinite rating", {{"kreativit\u00e4t", std::numeric_limits<float>::infinity()}}, {InterestTag::Kreativ}, 1.0f},
      {"technik and digital share names",
       {{"probleml\u00f6sung", 100.0f}, {"digitalkompetenz", 0.0f}, {"mathematik", 50.0f}},
       {InterestTag::Technik, InterestTag::Digital}, 0.5f},
      {"kommunikation once for sozial and wirtschaft", {{"kommunikation", 60.0f}},
       {InterestTag::Sozial, InterestTag::Wirtschaft}, 0.6f},
      {"no tags", {{"kommunikation", 100.0f}}, {}, 0.5f},
      {"no name rated", {{"kochen", 100.0f}}, {InterestTag::Natur}, 0.5f},
      {"kreativ at 55", {{"kreativit\u00e4t", 55.0f}}, {InterestTag::Kreativ}, 0.55f},
  };
  // Competence alone at difficulty 3 scores 20 + 80 x the overlap, at most
  // 99, to a tenth.
  for (const auto& c : cases) {
    // The profession's code has no effect here because the pupil sends no interest profile.
    auto out = recommend({prof("x", "SIA", 3, c.tags)}, with(std::nullopt, CompetenceProfile{c.scores}));
    // The expected value is computed in float with the same rounding, which permits an exact
    // comparison. The upper bound matters for the infinite rating, where an overlap of 1.0 would
    // give 100.
    EXPECT_EQ(out.at(0).score, std::min(99.0f, std::round((20.0f + 80.0f * c.overlap) * 10.0f) / 10.0f)) << c.name;
  }

  // The strengths sentence needs more than 0.55.
  auto reason_at = [](float rating) {
    // Kreativ with a single rated name makes the overlap equal to rating / 100, so the threshold
    // can be approached directly.
    auto out = recommend({prof("x", "SIA", 3, {InterestTag::Kreativ})},
                         with(std::nullopt, CompetenceProfile{{{"kreativit\u00e4t", rating}}}));
    return out.at(0).reason;
  };
  // A rating of 55 is exactly on the threshold and gets no strengths sentence, while 56 does. The
  // percentage is 0 although the score is not, since it reflects interests alone.
  EXPECT_EQ(reason_at(55.0f), "Beruf x passt zu dir zu 0 % (RIASEC SIA).");
  EXPECT_THAT(reason_at(56.0f), HasSubstr("St\u00e4rken"));
}

TEST(Matching, WeightsLimitsAndBounds) {
  std::vector<Profession> many;
  for (int i = 0; i < 60; ++i) many.push_back(prof("p" + std::to_string(i), "SIA", i % 7));
  // The limit is held between 1 and 50, so 0 still returns one result. The last value has just the
  // top bit set: it must be bounded as an unsigned 64-bit number, because a signed reading would
  // be negative.
  const std::pair<std::uint64_t, std::size_t> limits[] = {{10, 10}, {0, 1}, {50, 50}, {51, 50}, {1ull << 63, 50}};
  for (const auto& [limit, size] : limits)
    EXPECT_EQ(recommend(many, with(worked_riasec(), std::nullopt, limit)).size(), size) << limit;
  // A catalogue smaller than the limit is returned whole, without padding.
  EXPECT_EQ(recommend({prof("a", "SIA")}, with(worked_riasec(), std::nullopt, 50)).size(), 1u);

  // Neither half present: nothing, whatever the catalogue.
  assessment::RiasecProfile empty_scores;
  EXPECT_TRUE(recommend(many, with(std::nullopt, std::nullopt)).empty());
  // Both halves are present but hold no scores, which counts the same as sending neither.
  EXPECT_TRUE(recommend(many, with(empty_scores, CompetenceProfile{})).empty());
  EXPECT_TRUE(recommend({}, with(worked_riasec(), std::nullopt)).empty());

  // A perfect match with both halves at their best is held at 99.0; a far
  // difficulty cannot push a score below 20.0.
  assessment::RiasecProfile perfect;
  // These scores equal the vector of SIA, so the similarity is 1. Together with three full ratings
  // the score would reach 100 without the upper bound.
  perfect.scores = {{"S", 100.0f}, {"I", 67.0f}, {"A", 33.0f}};
  CompetenceProfile strong{{{"kommunikation", 100.0f}, {"teamf\u00e4higkeit", 100.0f}, {"konfliktl\u00f6sung", 100.0f}}};
  EXPECT_EQ(recommend({prof("a", "SIA", 3, {InterestTag::Sozial})}, with(perfect, strong))[0].score, 99.0f);
  // The pupil has neither C nor E, so the similarity is 0, and the distance of 252 steps would
  // take off 1260 points before the lower bound applies.
  EXPECT_EQ(recommend({prof("a", "CEC", 255)}, with(perfect, std::nullopt))[0].score, 20.0f);

  // Lowercase pupil keys give a zero vector, yet count as a present half.
  assessment::RiasecProfile lower;
  // Pupil scores are looked up by upper-case letters, unlike profession codes, where "sia" works.
  // The half is present because its map is not empty, so the profession is listed at the floor
  // score instead of being dropped.
  lower.scores = {{"r", 50.0f}, {"i", 50.0f}, {"a", 50.0f}, {"s", 50.0f}, {"e", 50.0f}, {"c", 50.0f}};
  auto zero = recommend({prof("a", "SIA", 3)}, with(lower, std::nullopt));
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].score, 20.0f);

  // A competence-only profile: percentage 0, and no type-code sentence
  // unless a type code was sent.
  CompetenceProfile some{{{"kommunikation", 20.0f}}};
  // The overlap of 0.2 is too low for the strengths sentence, which leaves the bare first
  // sentence.
  EXPECT_EQ(recommend({prof("a", "SIA", 3, {InterestTag::Sozial})}, with(std::nullopt, some))[0].reason,
            "Beruf a passt zu dir zu 0 % (RIASEC SIA).");
  assessment::RiasecProfile code_only;
  // Without scores this half does not take part in the matching, yet its type code is still
  // quoted. The profession's code is printed as stored, in lower case.
  code_only.type_code = "CRE";
  EXPECT_EQ(recommend({prof("a", "sia", 3)}, with(code_only, some))[0].reason,
            "Beruf a passt zu dir zu 0 % (RIASEC sia). Dein Interessenscode: CRE.");
}

TEST(Matching, TiesAndWhatCannotBeANumber) {
  // Equal scores: the smaller FNV-1a hash first (koch 0x01c5..., baecker 0x3350...).
  for (auto order : {std::vector<std::string>{"baecker", "koch"}, std::vector<std::string>{"koch", "baecker"}}) {
    std::vector<Profession> c;
    for (const auto& s : order) c.push_back(prof(s, "SIA"));
    auto out = recommend(c, with(worked_riasec(), std::nullopt));
    EXPECT_EQ(out[0].slug, "koch");
    EXPECT_EQ(out[1].slug, "baecker");
  }
  // Scores beyond the float range: the similarity counts as 0, and neither
  // the score nor the reason ever shows a value that is not a number.
  const float inf = std::numeric_limits<float>::infinity();
  // Finite itself, but its square exceeds the float range, so the vector length becomes infinite
  // just as it does for an infinite score.
  const float huge = 3e38f;
  for (float v : {inf, huge, -inf}) {
    assessment::RiasecProfile wild;
    wild.scores = {{"R", v}, {"I", v}, {"S", 1.0f}};
    auto out = recommend({prof("a", "RIS"), prof("b", "SIA")}, with(wild, std::nullopt));
    // Checks every returned profession, because one unusable similarity could also upset the
    // sorting or the text of its neighbours.
    for (const auto& r : out) {
      EXPECT_TRUE(std::isfinite(r.score)) << v;
      EXPECT_THAT(r.reason, ::testing::Not(HasSubstr("nan"))) << v;
      EXPECT_THAT(r.reason, ::testing::Not(HasSubstr("inf"))) << v;
    }
    // Infinity divided by infinity is not a number. The function has to replace that by 0 itself,
    // so that other callers are covered too.
    EXPECT_EQ(cosine_similarity({v, v, 0, 1, 0, 0}, code_to_vector("RIS")), 0.0f) << v;
  }
  // Percentages: an exact half rounds to the even neighbour.
  EXPECT_THAT(build_reason(prof("a", "A"), std::nullopt, 0.125f, 0), HasSubstr(" 12 % "));
  EXPECT_THAT(build_reason(prof("a", "A"), std::nullopt, 0.375f, 0), HasSubstr(" 38 % "));
  EXPECT_THAT(build_reason(prof("a", "A"), std::nullopt, 1.0f, 0), HasSubstr(" 100 % "));
}

TEST(Matching, RequestReading) {
  // The members x and more are skipped whatever they contain. A key repeated inside the scores map
  // is accepted and its last value wins, and a missing limit becomes 10.
  auto r = json::read<RecommendRequest>(
      R"({"profile":{"school_track":"Realschule","x":[1],"competence":{"scores":{"a":1,"a":2}}},"more":{}})");
  EXPECT_EQ(r.limit, 10u);
  EXPECT_EQ(r.profile.competence->scores.at("a"), 2.0f);
  // Structures may also come as arrays in member order: the outer one is profile and limit, the
  // inner one starts with riasec and competence. The empty array is a competence profile that is
  // present without scores, while null is an absent riasec.
  EXPECT_EQ(json::read<RecommendRequest>(R"([[null,[]],7])").limit, 7u);
  EXPECT_FALSE(json::read<RecommendRequest>(R"([[null,[]],7])").profile.riasec);
  EXPECT_TRUE(json::read<RecommendRequest>(R"([[null,[]],7])").profile.competence->scores.empty());
  // Reading keeps the largest 64-bit value as it is. Bounding the limit is left to recommend.
  EXPECT_EQ(json::read<RecommendRequest>(R"({"profile":{},"limit":18446744073709551615})").limit,
            18446744073709551615ull);
  // A limit may be left out but not be null, negative, fractional or text. A structure's member
  // may not be repeated, in contrast to a key of the scores map. Where the expected text is just a
  // path with a colon, the test fixes the place of the error and leaves the wording open.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"limit":1})", "missing field `profile`"},
      {R"([])", "invalid length 0, expected struct RecommendRequest with 2 elements"},
      {R"({"profile":{},"limit":null})", "limit: "},
      {R"({"profile":{},"limit":-1})", "limit: "},
      {R"({"profile":{},"limit":5.0})", "limit: "},
      {R"({"profile":{},"limit":"5"})", "limit: "},
      {R"({"profile":{"competence":{"scores":{"a":null}}}})", "profile.competence.scores.a: "},
      {R"({"profile":{"riasec":{"version":"v","raw":{},"scores":{}}}})", "missing field `undifferentiated`"},
      {R"({"profile":[null,null,null,null]})", "trailing characters"},
      {R"({"profile":7})", "expected struct MatchProfile"},
      {R"({"profile":{"competence":7}})", "expected struct CompetenceProfile"},
      {R"({"profile":{},"profile":{}})", "duplicate field `profile`"},
  };
  for (const auto& [body, expected] : refused) {
    try {
      json::read<RecommendRequest>(body);
      // Reached when the body was accepted. It records a failure without throwing, so the handler
      // below sees reader errors alone.
      ADD_FAILURE() << body;
    } catch (const util::Error& e) {
      EXPECT_THAT(e.message(), HasSubstr(expected)) << body;
    }
  }
}

}  // namespace
}  // namespace kw::test::domain_matching
