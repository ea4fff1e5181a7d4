/*
 * Checks how values become JSON text by two routes: write, which keeps declaration order, and the
 * value form, which sorts keys and widens floats. Sample records and an enum are described to the
 * library through Record and Enum specialisations, which must come before the first test that
 * serialises them. The tests compare exact bytes, read written text back, and hold write_sorted
 * and write_sorted_to to the dump of the value built by to_value.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace kw::test {

// The enumerator broken has no entry in the Enum specialisation below, so it is written as null
// and its name is the empty string.
enum class Media { logo, ad, broken };

struct Placement {
  float x = 0;
  float rot_y = 0;
  std::string avatar_id = "a";
  std::optional<std::string> logo_hash;
};

// The three kinds of optional member behave differently when empty: reward and booth are written
// as null, while hall loses its key altogether.
struct Listing {
  std::string slug;
  std::optional<nlohmann::json> reward;
  std::optional<std::string> hall;
  std::optional<Placement> booth;
  std::vector<Media> kinds;
  // Written in insertion order by write, but in key order in the value form. Inserting a key again
  // replaces the value and keeps the first position.
  kw::json::OrderedMap<std::int32_t> counts;
  char32_t letter = U'R';
  std::uint8_t level = 0;
};

// Its fields are registered without or_default or omit_if_absent, unlike those of the other
// records.
struct Nested {
  std::optional<std::optional<std::int32_t>> twice;
  std::vector<std::optional<double>> gaps;
  // The map orders keys by their raw bytes, which can differ from the order after invalid bytes
  // are replaced.
  std::map<std::string, std::optional<Placement>> places;
  // Keeps the order of insertion at each level, so the sorted form cannot simply copy it through.
  nlohmann::ordered_json free;
  std::int64_t low = 0;
  std::uint64_t high = 0;
  bool flag = false;
};

}  // namespace kw::test

// An explicit specialisation has to stand in a namespace enclosing the template, hence the break
// out of kw::test here.
template <>
struct kw::json::Enum<kw::test::Media> {
  static constexpr std::string_view name = "Media";
  // The array size is written by hand and must match the number of pairs. A larger size would add
  // value-initialised entries, pairing logo with an empty name.
  static constexpr std::array<std::pair<kw::test::Media, std::string_view>, 2> values{
      {{kw::test::Media::logo, "logo"}, {kw::test::Media::ad, "ad"}}};
};

template <>
struct kw::json::Record<kw::test::Placement> {
  static constexpr std::string_view name = "Placement";
  // The order of this tuple is the order of keys in written text; the value form sorts them
  // instead.
  static constexpr auto fields = std::make_tuple(
      field("x", &kw::test::Placement::x).or_default(), field("rot_y", &kw::test::Placement::rot_y).or_default(),
      field("avatar_id", &kw::test::Placement::avatar_id).or_default(),
      field("logo_hash", &kw::test::Placement::logo_hash).or_default().omit_if_absent());
};

template <>
struct kw::json::Record<kw::test::Listing> {
  static constexpr std::string_view name = "Listing";
  static constexpr auto fields = std::make_tuple(
      field("slug", &kw::test::Listing::slug), field("reward", &kw::test::Listing::reward).or_default(),
      field("hall", &kw::test::Listing::hall).or_default().omit_if_absent(),
      field("booth", &kw::test::Listing::booth).or_default(),
      field("kinds", &kw::test::Listing::kinds).or_default(), field("counts", &kw::test::Listing::counts).or_default(),
      field("letter", &kw::test::Listing::letter).or_default(), field("level", &kw::test::Listing::level).or_default());
};

template <>
struct kw::json::Record<kw::test::Nested> {
  using T = kw::test::Nested;
  static constexpr std::string_view name = "Nested";
  static constexpr auto fields =
      std::make_tuple(field("twice", &T::twice), field("gaps", &T::gaps), field("places", &T::places),
                      field("free", &T::free), field("low", &T::low), field("high", &T::high), field("flag", &T::flag));
};

namespace kw::test {
using namespace kw::json;
namespace {

TEST(JsonWrite, FloatsInShortestForm) {
  struct F32 {
    float v;
    const char* text;
  };
  // The digits are the fewest that read back as the same float. Plain notation holds up to 1e12
  // and down to 1e-6, and one power of ten further the exponent form takes over. Negative zero
  // keeps its sign, and infinity and NaN have no JSON number, so they become null.
  const F32 f32s[] = {
      {0.1f, "0.1"},
      {74.0f, "74.0"},
      {17.0f / 30.0f * 100.0f, "56.666668"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.25e-7f, "1.25e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : f32s) EXPECT_EQ(write(c.v), c.text);

  struct F64 {
    double v;
    const char* text;
  };
  // Doubles switch notation at other points than floats: 1e15 is still plain and 1e16 is not, and
  // 1e-5 is plain while 1e-6 is not. The widened 0.1f shows the digits the value form gives for a
  // float.
  const F64 f64s[] = {
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : f64s) EXPECT_EQ(write(c.v), c.text);
}

TEST(JsonWrite, StringsEscapedAndRepaired) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The length 5 keeps the embedded null, at which a plain literal would end. Literals such as
  // "a\xff" "b" are split because b is a hex digit and would be taken into the escape. The byte
  // 0xc0 can never begin a valid sequence, so it and the byte after it are replaced one by one.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"Größe – 🙂", "\"Größe – 🙂\""},
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xe2\x82", "\"\xEF\xBF\xBD\""},                                 // truncated sequence: one replacement
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate: one per byte
      {"\xf0\x9f\x98", "\"\xEF\xBF\xBD\""},
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.in), c.out) << c.in;
  // Invalid bytes can also enter through a built value, so that route must give the same
  // replacement.
  EXPECT_EQ(dump(to_value(std::string("x\xffy"))), "\"x\xEF\xBF\xBDy\"");
}

// Every member of a listing set, a repeated count key among them.
void fill(Listing& r) {
  r.reward = nlohmann::json::parse(R"({"z":[1,2.5,-3],"a":"ü"})");
  r.hall = "h";
  r.booth = Placement{0.1f, -1.0f, "c", "ab"};
  r.kinds = {Media::ad, Media::logo, Media::broken};
  r.counts.insert_or_assign("z", 1);
  r.counts.insert_or_assign("a", -2);
  // The second "z" overwrites 1 with 3 but stays ahead of "a", so write gives {"z":3,"a":-2}.
  r.counts.insert_or_assign("z", 3);
  r.letter = U'\u00dc';
  // A uint8_t is a character type in C++, yet it must come out as the number 255.
  r.level = 255;
}

TEST(JsonWrite, RecordsInDeclarationOrderWithOmissions) {
  Listing r;
  r.slug = "s";
  EXPECT_EQ(write(r), R"({"slug":"s","reward":null,"booth":null,"kinds":[],"counts":{},"letter":"R","level":0})");

  fill(r);
  EXPECT_EQ(write(r),
            R"({"slug":"s","reward":{"a":"ü","z":[1,2.5,-3]},"hall":"h",)"
            R"("booth":{"x":0.1,"rot_y":-1.0,"avatar_id":"c","logo_hash":"ab"},)"
            R"("kinds":["ad","logo",null],"counts":{"z":3,"a":-2},"letter":"Ü","level":255})");

  // As a value: keys sorted, floats widened, the same omissions.
  EXPECT_EQ(dump(to_value(r)),
            R"({"booth":{"avatar_id":"c","logo_hash":"ab","rot_y":-1.0,"x":0.10000000149011612},)"
            R"("counts":{"a":-2,"z":3},"hall":"h","kinds":["ad","logo",null],"letter":"Ü","level":255,)"
            R"("reward":{"a":"ü","z":[1,2.5,-3]},"slug":"s"})");
  r.hall.reset();
  r.booth->logo_hash.reset();
  r.booth->x = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(dump(to_value(*r.booth)), R"({"avatar_id":"c","rot_y":-1.0,"x":null})");
  // An omitted member is missing from the value, not present as null.
  EXPECT_FALSE(to_value(r).contains("hall"));
}

TEST(JsonWrite, WrittenRecordsReadBack) {
  Listing r;
  r.slug = "\u00e9\n\"";
  // The largest finite float and the smallest positive one must return exactly, which fails if the
  // written digits are too few.
  r.booth = Placement{3.4028235e38f, 1e-45f, "q", std::nullopt};
  r.kinds = {Media::logo};
  r.counts.insert_or_assign("b", std::numeric_limits<std::int32_t>::min());
  // The largest unsigned 64-bit integer would lose its last digits if it passed through a double.
  r.reward = nlohmann::json::array({nullptr, true, 18446744073709551615ull, -1.5});
  const auto back = read<Listing>(write(r));
  EXPECT_EQ(back.slug, r.slug);
  EXPECT_EQ(back.booth->x, r.booth->x);
  EXPECT_EQ(back.booth->rot_y, r.booth->rot_y);
  EXPECT_EQ(back.kinds, r.kinds);
  EXPECT_EQ(back.counts, r.counts);
  EXPECT_EQ(back.reward, r.reward);
  // Listing has no equality operator, so its text stands in for one. This also covers the members
  // not compared above, such as letter and level.
  EXPECT_EQ(write(from_value<Listing>(to_value(r))), write(r));
}

// The value form written straight from the record must be the bytes of the
// value built and dumped: the catalogue's answers depend on it.
template <class T>
void expect_value_form(const T& v, const std::string& label) {
  EXPECT_EQ(write_sorted(v), dump(to_value(v))) << label;
}

TEST(JsonWrite, ValueFormWrittenDirectlyAsTheValueIsDumped) {
  // 16777217 has no exact float and is rounded to 16777216 before it is written.
  const float floats[] = {0.1f, 74.0f, -0.0f, 1e21f, 1e-7f, 16777217.0f, std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(),
                          std::nanf("")};
  for (float f : floats) expect_value_form(f, "float " + std::to_string(f));
  const double doubles[] = {0.1, 1e21, -0.0, 1e16, 1e-5, 5e-324, std::nan(""),
                            -std::numeric_limits<double>::infinity()};
  for (double d : doubles) expect_value_form(d, "double " + std::to_string(d));
  for (const std::string s : {"plain", "q\"b\\s\n\x01", "a\xff" "b", "\xed\xa0\x80", "Größe – 🙂"})
    expect_value_form(s, s);
  expect_value_form(std::vector<Media>{Media::ad, Media::broken, Media::logo}, "enums");
  expect_value_form(U'\u00dc', "character");
  expect_value_form(std::numeric_limits<std::int8_t>::min(), "i8");
  expect_value_form(std::numeric_limits<std::uint64_t>::max(), "u64");

  Listing r;
  expect_value_form(r, "empty listing");
  fill(r);
  r.slug = "s\xc0";
  // Keys sort by bytes, not alphabetically: "E" comes before "a", and "é" follows "z" because its
  // first byte is above ASCII.
  r.reward = nlohmann::json::parse(R"({"z":[1,2.5,-3,1e300],"a":"ü","é":{"y":null,"b":true},"E":-0.0})");
  r.counts.insert_or_assign("ä", -2);
  r.counts.insert_or_assign("B", 3);
  r.letter = U'\U0001F642';
  expect_value_form(r, "full listing");
  r.booth->logo_hash.reset();
  r.booth->x = std::numeric_limits<float>::quiet_NaN();
  r.hall.reset();
  expect_value_form(r, "omitted members");
  // Sorted on raw bytes, "\xff" would come last. Replaced, it begins with 0xef and precedes the
  // key beginning with 0xf0, so keys must be repaired before they are ordered and merged.
  r.counts = {};
  r.counts.insert_or_assign("\xff", 1);  // repaired to U+FFFD, which sorts before U+1F642
  r.counts.insert_or_assign("\xf0\x9f\x99\x82", 2);
  r.counts.insert_or_assign("\xef\xbf\xbd", 3);  // the same key as the repaired one: the later value
  expect_value_form(r, "repaired keys");

  Nested n;
  expect_value_form(n, "empty nested");
  // Engages the outer optional and leaves the inner one empty, a state distinct from the wholly
  // empty member tested just before.
  n.twice.emplace();
  n.gaps = {std::nullopt, 0.5, std::nan("")};
  n.places["\xfe"] = std::nullopt;
  n.places["b"] = Placement{};
  n.places["a\xff"] = Placement{1e21f, 0.1f, "x", "h"};
  // Unsorted keys stand at the top, in a nested object and in an object inside an array, so
  // sorting must reach every level.
  n.free = nlohmann::ordered_json::parse(R"({"z":{"b":1,"a":[{"y":2,"x":3}]},"a":0.1,"ü":"\u00ff","A":null})");
  n.low = std::numeric_limits<std::int64_t>::min();
  n.high = std::numeric_limits<std::uint64_t>::max();
  n.flag = true;
  expect_value_form(n, "full nested");
  n.twice = std::optional<std::int32_t>(-7);
  expect_value_form(n, "inner optional");
}

TEST(JsonWrite, ValueFormWithMembersOfTheCaller) {
  Listing r;
  r.slug = "s";
  r.booth = Placement{0.25f, 0, "a", std::nullopt};
  struct Case {
    std::vector<std::pair<std::string, nlohmann::json>> extra;  // sorted by key
  };
  const Case cases[] = {
      {{}},
      {{{"from_content", true}}},                                // between two members
      {{{"A", 1}, {"zz", "last"}}},                              // before the first, after the last
      {{{"hall", "set"}, {"slug", nullptr}}},                    // an omitted member and a present one replaced
      {{{"booth", nlohmann::json::array({1})}, {"booth2", 2}}},  // replaced, and a key just after it
  };
  for (const auto& c : cases) {
    // The expected text comes from assigning the extra members into the built value, so an extra
    // with the key of a record member replaces it.
    nlohmann::json value = to_value(r);
    std::vector<std::string> texts;
    for (const auto& [k, v] : c.extra) {
      value[k] = v;
      texts.push_back(dump(v));
    }
    std::vector<ExtraMember> extra;
    // Runs after texts has stopped growing: a vector that reallocates moves its strings, which
    // would invalidate views into them.
    for (std::size_t i = 0; i < c.extra.size(); ++i) extra.push_back({c.extra[i].first, texts[i]});
    std::string out;
    write_sorted_to(out, r, extra);
    // The dumped value doubles as the label, since the cases carry no name of their own.
    EXPECT_EQ(out, dump(value)) << dump(value);
  }
}

TEST(JsonWrite, EnumNamesBothWays) {
  EXPECT_EQ(enum_name(Media::ad), "ad");
  EXPECT_EQ(enum_name(Media::broken), "");
  // Lookup by name is case-sensitive, and an unknown name gives an empty result instead of a
  // default enumerator.
  EXPECT_EQ(enum_from_name<Media>("logo"), Media::logo);
  EXPECT_FALSE(enum_from_name<Media>("Logo"));
}

}  // namespace
}  // namespace kw::test
