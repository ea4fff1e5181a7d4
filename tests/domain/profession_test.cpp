// The profession record: its readers (body, text, value), both writers and
// the booth from stored columns.
#include "domain/profession.hpp"

#include <gtest/gtest.h>

#include "db/profession_json.hpp"
#include "support/read_error.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace kw::test::domain_profession {
using namespace kw::domain;
using namespace kw::domain::profession;
namespace {

// A body with the four required members; `extra` is spliced in after them.
std::string body(std::string_view extra = "", std::string_view stats = R"({"interest":[],"difficulty":0})") {
  // A non-empty `extra` has to begin with a comma, because it follows the stats value directly.
  // `stats` replaces the whole value and may be any JSON, even null or an array. The length of
  // this text matters as well: one test below expects a column number counted through it.
  std::string s = R"({"slug":"maler","title":"Maler","description":"Farbe","stats":)";
  s += stats;
  s += extra;
  s += "}";
  return s;
}

// Gives the reader's error as text, or "read" when the input is accepted.
std::string read_error(std::string_view text) { return test::read_error<Profession>(text); }

TEST(ProfessionRead, RefusalsNameTheMemberPathAndTheReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string tags =
      "expected one of `technik`, `kreativ`, `sozial`, `wirtschaft`, `natur`, `sprache`, `handwerk`, `digital`";
  // "data" marks well-formed JSON of the wrong shape, "syntax" a fault in the text itself. A
  // missing member is reported at the object that lacks it, as in "stats: missing field", while a
  // bad value is reported at its own path, as in "stats.difficulty". If several members are
  // missing, the first in declaration order is named. 3.0 is refused for an integer although it is
  // whole, tags are case-sensitive, and null is refused for booth members that may be left out.
  const Case cases[] = {
      {R"({"slug":"maler","title":"Maler","stats":{"interest":[],"difficulty":0}})",
       "data: missing field `description`"},
      {R"({"title":"Maler"})", "data: missing field `slug`"},
      {body("", R"({"difficulty":1})"), "data: stats: missing field `interest`"},
      {body("", R"({"interest":[],"difficulty":256})"),
       "data: stats.difficulty: invalid value: integer `256`, expected u8"},
      {body("", R"({"interest":[],"difficulty":-1})"),
       "data: stats.difficulty: invalid value: integer `-1`, expected u8"},
      {body("", R"({"interest":[],"difficulty":2.5})"),
       "data: stats.difficulty: invalid type: floating point `2.5`, expected u8"},
      {body("", R"({"interest":[],"difficulty":3.0})"),
       "data: stats.difficulty: invalid type: floating point `3.0`, expected u8"},
      {body("", R"({"interest":["technik","Technik"],"difficulty":1})"),
       "data: stats.interest[1]: unknown variant `Technik`, " + tags + ""},
      {body("", R"({"interest":[7],"difficulty":1})"),
       "data: stats.interest[0]: invalid type: integer `7`, expected enum InterestTag"},
      {R"({"slug":"maler","title":"Maler","title":"Maler","description":"D","stats":{"interest":[],"difficulty":1}})",
       "data: duplicate field `title`"},
      {body(R"(,"booth":{"avatar_id":null})"),
       "data: booth.avatar_id: invalid type: null, expected a string"},
      {body(R"(,"booth":{"x":null})"), "data: booth.x: invalid type: null, expected f32"},
      {body(R"(,"booth":"mitte")"),
       "data: booth: invalid type: string \"mitte\", expected struct BoothPlacement"},
      {body(R"(,"riasec":{})"), "data: riasec: missing field `code`"},
      {body("", "null"), "data: stats: invalid type: null, expected struct ProfessionStats"},
      {R"("maler")", "data: invalid type: string \"maler\", expected struct Profession"},
      {R"(["maler","Maler","Farbe"])",
       "data: invalid length 3, expected struct Profession with 10 elements"},
      {body("", "[[]]"), "data: stats: invalid length 1, expected struct ProfessionStats with 2 elements"},
      {body(R"(,"riasec":[])"), "data: riasec: invalid length 0, expected struct ProfessionRiasec with 1 element"},
      {R"(["m","M","F",[[],1],null,null,null,null,null,null,0])",
       "syntax: trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

TEST(ProfessionRead, OptionalMembersAndDefaults) {
  const Profession bare = json::read<Profession>(body());
  EXPECT_EQ(bare.slug, "maler");
  // Both stats members are required, so the empty list and the 0 come from the text and are not
  // defaults.
  EXPECT_EQ(bare.stats, (ProfessionStats{{}, 0}));
  EXPECT_FALSE(bare.reward || bare.career_world_scene_slug || bare.riasec || bare.hall || bare.booth || bare.dialog);

  // null reads as absent for every optional member.
  EXPECT_EQ(json::read<Profession>(body(R"(,"reward":null,"career_world_scene_slug":null,"riasec":null,)"
                                         R"("hall":null,"booth":null,"dialog":null)")),
            bare);

  // An empty object is a booth and not an absent one: the coordinates and the rotation become 0,
  // the avatar "a", and both hashes stay absent.
  const Profession empty_booth = json::read<Profession>(body(R"(,"booth":{})"));
  EXPECT_EQ(empty_booth.booth, (BoothPlacement{0, 0, 0, 0, "a", std::nullopt, std::nullopt}));

  // Repeated tags stay; a one-key object with a null value names a tag too.
  const Profession tags =
      json::read<Profession>(body("", R"({"interest":["technik",{"natur":null},"technik"],"difficulty":5})"));
  EXPECT_EQ(tags.stats.interest, (std::vector{InterestTag::Technik, InterestTag::Natur, InterestTag::Technik}));

  // Extra keys are skipped at every level, whatever their value.
  const Profession extras = json::read<Profession>(
      R"({"from_content":true,"slug":"maler","title":"Maler","description":"Farbe",)"
      R"("stats":{"interest":[],"difficulty":0,"x":[{"y":null}]},"booth":{"glow":{"a":[1,2]},"z":2}})");
  EXPECT_EQ(extras.stats, bare.stats);
  EXPECT_EQ(extras.booth, (BoothPlacement{0, 0, 2, 0, "a", std::nullopt, std::nullopt}));

  // Hashes a client sends are read (storing never writes them).
  const Profession hashed = json::read<Profession>(body(R"(,"booth":{"logo_hash":"ab","advertisement_hash":"cd"})"));
  EXPECT_EQ(hashed.booth->logo_hash, "ab");
  EXPECT_EQ(hashed.booth->advertisement_hash, "cd");
}

TEST(ProfessionRead, ArrayFormTakesTheValuesInDeclarationOrder) {
  // Four elements are the minimum, since the six members after stats are optional. Stats is an
  // array here too: the tags first, then the difficulty.
  const Profession four = json::read<Profession>(R"(["maler","Maler","Farbe",[["kreativ"],2]])");
  EXPECT_EQ(four.title, "Maler");
  EXPECT_EQ(four.stats, (ProfessionStats{{InterestTag::Kreativ}, 2}));
  EXPECT_FALSE(four.reward || four.booth || four.dialog);

  // Object and array forms may be mixed freely from level to level: stats is an object here, while
  // riasec, booth and dialog are arrays. The short booth array fills x and y and leaves the rest
  // at the defaults. Null as the second element of the choice means that it has no target.
  const Profession full = json::read<Profession>(
      R"(["maler","Maler","Farbe",{"interest":[],"difficulty":1},{"k":1},"welt",["RIA"],"halle",[1.5,2],)"
      R"(["maler","s",{"s":["Hallo",[["Tschuess",null]]]}]])");
  EXPECT_EQ(full.reward, nlohmann::json({{"k", 1}}));
  EXPECT_EQ(full.career_world_scene_slug, "welt");
  EXPECT_EQ(full.riasec, ProfessionRiasec{"RIA"});
  EXPECT_EQ(full.hall, "halle");
  EXPECT_EQ(full.booth, (BoothPlacement{1.5f, 2, 0, 0, "a", std::nullopt, std::nullopt}));
  ASSERT_TRUE(full.dialog);
  // Uses at() for the node and the choice, so a missing one raises an exception instead of
  // inserting an empty node or reading past the end.
  EXPECT_EQ(full.dialog->nodes.at("s").choices.at(0), (DialogChoice{"Tschuess", std::nullopt}));

  // From a value, surplus elements are named so.
  const auto v = nlohmann::json::parse(R"(["m","M","F",[[],1],null,null,null,null,null,null,0])");
  try {
    json::from_value<Profession>(v);
    ADD_FAILURE() << "read";
  } catch (const json::DataError& e) {
    EXPECT_EQ(e.message(), "invalid length 11, expected fewer elements in array");
  }
}

TEST(ProfessionRead, TextAndValueReadersGiveTheReasonWithoutPath) {
  try {
    // Column 112 is the closing quote of "hoch", counted from the start of the text that body()
    // builds: 92 characters up to the end of stats, 14 for the booth key, the brace and the y key,
    // then 6 for the value. Changing the sample text in body() shifts this number.
    json::from_text<Profession>(body(R"(,"booth":{"y":"hoch"})"));
    ADD_FAILURE() << "read";
  } catch (const json::DataError& e) {
    EXPECT_EQ(e.message(), "invalid type: string \"hoch\", expected f32 at line 1 column 112");
  }
  try {
    // A parsed value has no text position, so the line and column are missing while the reason is
    // the same.
    json::from_value<Profession>(nlohmann::json::parse(body(R"(,"booth":{"y":"hoch"})")));
    ADD_FAILURE() << "read";
  } catch (const json::DataError& e) {
    EXPECT_EQ(e.message(), "invalid type: string \"hoch\", expected f32");
  }
}

// A reward nested `levels` deep, the profession's own object being one more.
std::string nested_reward(int levels) {
  // Builds `levels` opening and closing brackets, an empty array at the innermost level. Reward
  // takes any JSON, so depth is the one thing that can make this input fail.
  return body(R"(,"reward":)" + std::string(levels, '[') + std::string(levels, ']'));
}

TEST(ProfessionRead, NestingOf128LevelsIsRefusedFromTextAndFromValues) {
  // 126 arrays plus the profession's object make 127 levels, the deepest accepted nesting. One
  // more reaches 128 and is refused.
  EXPECT_EQ(read_error(nested_reward(126)), "read");
  // rfind with position 0 tests for a beginning, so whatever follows the reason in the message is
  // left open.
  EXPECT_EQ(read_error(nested_reward(127)).rfind("syntax: recursion limit exceeded", 0), 0u);

  // A value built elsewhere (YAML content, a stored document) gets the same cap.
  nlohmann::json inner = nlohmann::json::array();
  // Starts from one array and wraps it 125 times, giving 126 levels. The explicit array call makes
  // sure that a new level is added; a plain braced value could be taken as a copy.
  for (int i = 1; i < 126; ++i) inner = nlohmann::json::array({inner});
  nlohmann::json p = nlohmann::json::parse(body());
  p["reward"] = inner;
  // 126 levels below the object, the same depth that was accepted from text above.
  EXPECT_NO_THROW(json::from_value<Profession>(p));
  // One further level brings the total to 128, the depth refused from text.
  p["reward"] = nlohmann::json::array({inner});
  try {
    json::from_value<Profession>(p);
    ADD_FAILURE() << "read";
  } catch (const json::DataError& e) {
    EXPECT_EQ(e.message(), "recursion limit exceeded");
  }
}

TEST(ProfessionRead, CoordinatesNarrowToTheNearestFloat) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* number;
    float expected;
  };
  // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one, 16777216.
  // The largest 64-bit integer rounds up to 2^64. Values beyond the rounding edge become infinity
  // with their sign and are not refused, while 1e-46 is less than half the smallest positive float
  // and becomes 0.
  const Case cases[] = {
      {"0.1", 0.1f},
      {"7", 7.0f},
      {"-3", -3.0f},
      {"16777217", 16777216.0f},
      {"18446744073709551615", 18446744073709551616.0f},
      {"3.4028235e38", kMax},  // above the largest float, below its rounding edge
      {"-3.4028235e38", -kMax},
      {"3.4028235677973366e38", kInf},  // the rounding edge itself, a tie that goes up
      {"1e39", kInf},
      {"-1.7976931348623157e308", -kInf},
      {"1e-46", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // The number is pasted into the text unquoted, so the reader's own number parsing is part of
    // what is checked. Integers and decimals end up in the same float member.
    const auto p = json::read<Profession>(body(std::string(R"(,"booth":{"rot_y":)") + c.number + "}"));
    EXPECT_EQ(p.booth->rot_y, c.expected);
  }
  // JSON has no notation for this value, so the narrowing function is called directly.
  EXPECT_TRUE(std::isnan(narrow_to_f32(std::numeric_limits<double>::quiet_NaN())));
}

// Sets all six optional members, with details chosen for the writers: tags and reward keys out of
// alphabetical order, one hash present and one absent, a choice without a target, and 0.1f, which
// has no exact binary form. The exact texts in the next test depend on these values.
Profession sample() {
  Profession p = json::read<Profession>(body());
  p.stats = {{InterestTag::Digital, InterestTag::Technik}, 3};
  p.reward = nlohmann::json::parse(R"({"zeta":[1,{"b":2,"a":1}],"alpha":"x"})");
  p.career_world_scene_slug = "werft";
  p.riasec = ProfessionRiasec{"RIC"};
  p.hall = "halle-1";
  p.booth = BoothPlacement{0.1f, 2, -1.5f, 90, "c", "1f", std::nullopt};
  DialogTree d{"maler", "s", {}};
  d.nodes["s"] = DialogNode{"Hallo", {DialogChoice{"Tschüss", std::nullopt}}};
  p.dialog = d;
  return p;
}

TEST(ProfessionWrite, DirectAndValueFormsDifferInOrderAndFloats) {
  const Profession p = sample();
  // The direct form keeps the declaration order of the members and writes a float with the
  // shortest digits that identify it, so 0.1. Whole floats keep their ".0". The keys of reward are
  // sorted even here, since nlohmann::json stores objects in sorted order. An absent hash is left
  // out, but a missing goto is written as null.
  EXPECT_EQ(json::write(p),
            R"({"slug":"maler","title":"Maler","description":"Farbe","stats":{"interest":["digital","technik"],)"
            R"("difficulty":3},"reward":{"alpha":"x","zeta":[1,{"a":1,"b":2}]},"career_world_scene_slug":"werft",)"
            R"("riasec":{"code":"RIC"},"hall":"halle-1","booth":{"x":0.1,"y":2.0,"z":-1.5,"rot_y":90.0,)"
            R"("avatar_id":"c","logo_hash":"1f"},"dialog":{"slug":"maler","start":"s","nodes":{"s":{"text":"Hallo",)"
            R"("choices":[{"text":"Tschüss","goto":null}]}}}})");
  // Through a value all keys are sorted and floats are widened to double, which exposes the binary
  // value of 0.1f as 0.10000000149011612. The tags keep their order, because they form an array.
  EXPECT_EQ(json::dump(json::to_value(p)),
            R"({"booth":{"avatar_id":"c","logo_hash":"1f","rot_y":90.0,"x":0.10000000149011612,"y":2.0,"z":-1.5},)"
            R"("career_world_scene_slug":"werft","description":"Farbe","dialog":{"nodes":{"s":{"choices":[{"goto":null,)"
            R"("text":"Tschüss"}],"text":"Hallo"}},"slug":"maler","start":"s"},"hall":"halle-1",)"
            R"("reward":{"alpha":"x","zeta":[1,{"a":1,"b":2}]},"riasec":{"code":"RIC"},"slug":"maler",)"
            R"("stats":{"difficulty":3,"interest":["digital","technik"]},"title":"Maler"})");
}

TEST(ProfessionWrite, AbsentMembersAreNullOrLeftOutAndNonFiniteFloatsNull) {
  Profession p = json::read<Profession>(body());
  // Absent members fall into two groups: reward, career_world_scene_slug and booth are written as
  // null, while riasec, hall and dialog are left out. Moving a member from one group to the other
  // changes the output for its readers.
  EXPECT_EQ(json::write(p), R"({"slug":"maler","title":"Maler","description":"Farbe","stats":{"interest":[],)"
                            R"("difficulty":0},"reward":null,"career_world_scene_slug":null,"booth":null})");
  EXPECT_EQ(json::dump(json::to_value(p)),
            R"({"booth":null,"career_world_scene_slug":null,"description":"Farbe","reward":null,"slug":"maler",)"
            R"("stats":{"difficulty":0,"interest":[]},"title":"Maler"})");

  // JSON has no infinity and no NaN, so both forms write null for them, while the finite rotation
  // next to them is written as a number.
  p.booth = BoothPlacement{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 1, "a", std::nullopt, "ad"};
  EXPECT_EQ(json::write(*p.booth), R"({"x":null,"y":null,"z":null,"rot_y":1.0,"avatar_id":"a","advertisement_hash":"ad"})");
  EXPECT_EQ(json::dump(json::to_value(*p.booth)),
            R"({"advertisement_hash":"ad","avatar_id":"a","rot_y":1.0,"x":null,"y":null,"z":null})");
}

TEST(ProfessionWrite, WhatIsWrittenReadsBackTheSame) {
  const Profession p = sample();
  // Depends on the shortest float text reading back to the same float.
  EXPECT_EQ(json::read<Profession>(json::write(p)), p);
  // Here 0.1f travels as a double with more digits, and narrowing brings it back to exactly 0.1f.
  // Absent members survive as well, whether they were written as null or left out.
  EXPECT_EQ(json::from_value<Profession>(json::to_value(p)), p);
}

TEST(BoothFromColumns, ABoothNeedsAllThreeCoordinatesOrAnAvatar) {
  using D = std::optional<double>;
  using S = std::optional<std::string>;
  const D none;
  struct Case {
    const char* name;
    D x, y, z, rot;
    S avatar, logo, ad;
    std::optional<BoothPlacement> expected;
  };
  // Rotation and hashes alone do not make a booth, nor do two of the three coordinates. A
  // non-empty avatar does, and missing numbers then become 0: y = 5 with a rotation of 9 gives {0,
  // 5, 0, 9}. An empty avatar counts as absent and becomes "a" once the coordinates are complete,
  // and an empty hash is dropped. Doubles follow the same narrowing as the reader, so 1e300
  // becomes infinity and 3.4028235e38 the largest float.
  const Case cases[] = {
      {"coordinates, no avatar", 1, 2, 3, none, S{}, S{}, S{},
       BoothPlacement{1, 2, 3, 0, "a", std::nullopt, std::nullopt}},
      {"x and y only", 1, 2, none, none, S{}, S{}, S{}, std::nullopt},
      {"rotation alone", none, none, none, 45, S{}, S{"h"}, S{}, std::nullopt},
      {"empty avatar without coordinates", none, none, none, none, S{""}, S{}, S{}, std::nullopt},
      {"avatar only", none, none, none, none, S{"c"}, S{}, S{}, BoothPlacement{0, 0, 0, 0, "c", std::nullopt, std::nullopt}},
      {"avatar kept untrimmed", none, 5, none, 9, S{" d "}, S{}, S{},
       BoothPlacement{0, 5, 0, 9, " d ", std::nullopt, std::nullopt}},
      {"empty avatar with coordinates", 0, 0, 0, none, S{""}, S{""}, S{"ad"},
       BoothPlacement{0, 0, 0, 0, "a", std::nullopt, "ad"}},
      {"hashes", 0.10000000149011612, 0, 0, 0, S{"b"}, S{"lo"}, S{""},
       BoothPlacement{0.1f, 0, 0, 0, "b", "lo", std::nullopt}},
      {"out of float range", 1e300, -1e300, 3.4028235e38, none, S{}, S{}, S{},
       BoothPlacement{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::max(), 0, "a", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a case that expects no booth fails if a default one is returned. The
    // rotation stands between the coordinates and the avatar, and the logo hash comes before the
    // advertisement hash.
    EXPECT_EQ(BoothPlacement::from_columns(c.x, c.y, c.z, c.rot, c.avatar, c.logo, c.ad), c.expected);
  }
}

}  // namespace
}  // namespace kw::test::domain_profession
