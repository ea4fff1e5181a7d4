/*
 * Tests the conversion of YAML text to nlohmann JSON: how scalars get their types, what is refused
 * and at which position, and how nesting and alias expansion are limited. Accepted input goes
 * through to_json() and is compared as a JSON value, while refused input has to surface as
 * YamlError. The limits are exercised with generated documents, because a short text with aliases
 * can expand to a huge value.
 */
#include "yaml/yaml.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kw::test {
using namespace kw::yaml;
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(YamlToJson, TypesPlainScalarsByTheCoreSchema) {
  struct Case {
    const char* yaml;
    Json json;
  };
  // In the expected values, a braced list of pairs that start with a string becomes an object;
  // other lists become arrays. 007 is decimal 7, while 0o17 is 15, and 1e400 overflows to
  // infinity. Quotes, !!str or a lone ! keep a scalar as text. Keys keep their spelling, as in
  // 0x1F and 1.50, except that ~ becomes "null". The key << is ordinary and merges nothing.
  const Case cases[] = {
      {"a: 1\nb: -2\nc: +3\nd: 0o17\ne: 0x1F\nf: 007\ng: -0",
       {{"a", 1}, {"b", -2}, {"c", 3}, {"d", 15}, {"e", 31}, {"f", 7}, {"g", 0}}},
      {"a: 1.5\nb: .5\nc: 1.\nd: 1e3\ne: -.inf\nf: .Inf\ng: 6.02E+23\nh: 1e400",
       {{"a", 1.5}, {"b", 0.5}, {"c", 1.0}, {"d", 1000.0}, {"e", -kInf}, {"f", kInf}, {"g", 6.02e23}, {"h", kInf}}},
      {"a: ~\nb: null\nc: Null\nd:\ne: NULL\nf: true\ng: False\nh: TRUE",
       {{"a", nullptr}, {"b", nullptr}, {"c", nullptr}, {"d", nullptr}, {"e", nullptr}, {"f", true}, {"g", false},
        {"h", true}}},
      // Spellings of YAML 1.1 and near misses stay text.
      {"[yes, no, on, off, y, 1_000, 0b101, +0x1F, -0o7, 0x, 1e, nan, inf, .nAn, tRue, nULL, 1.2.3, 12:30]",
       {"yes", "no", "on", "off", "y", "1_000", "0b101", "+0x1F", "-0o7", "0x", "1e", "nan", "inf", ".nAn", "tRue",
        "nULL", "1.2.3", "12:30"}},
      {"a: \"1\"\nb: '~'\nc: !!str 12\nd: !!str true\ne: !!int \"42\"\nf: !!float 1\ng: ! 12\nh: |\n  x\ni: !!null ''\n"
       "j: !!bool 'false'\nk: !!str\n",
       {{"a", "1"}, {"b", "~"}, {"c", "12"}, {"d", "true"}, {"e", 42}, {"f", 1.0}, {"g", "12"}, {"h", "x\n"},
        {"i", nullptr}, {"j", false}, {"k", ""}}},
      {"1: a\ntrue: b\n0x1F: c\n~: d\n1.50: e\n'q': f", {{"1", "a"}, {"true", "b"}, {"0x1F", "c"}, {"null", "d"}, {"1.50", "e"}, {"q", "f"}}},
      {"base: &b {x: 1, y: [1, 2]}\ncopy: *b\nlist: [&s text, *s]",
       {{"base", {{"x", 1}, {"y", {1, 2}}}}, {"copy", {{"x", 1}, {"y", {1, 2}}}}, {"list", {"text", "text"}}}},
      {"<<: {a: 1}\nb: 2", {{"<<", {{"a", 1}}}, {"b", 2}}},
      {"!!map {a: !!seq [1]}", {{"a", {1}}}},
      {"", nullptr},
      {"# nothing but a comment\n", nullptr},
      {"--- 5\n...\n", 5},
  };
  // nlohmann treats 1 and 1.0 as equal, so this comparison fixes values but not number types; the
  // 64-bit test below asks for the types directly.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.yaml), c.json) << c.yaml;
  }
}

// Integers up to 2^63-1 are stored signed and those from there to 2^64-1 unsigned. 2^64, -2^63-1
// and the 17-digit hex value 2^68-1 no longer fit and become floats.
TEST(YamlToJson, IntegersBeyondSixtyFourBitsBecomeFloats) {
  Json v = to_json(
      "a: 18446744073709551615\nb: 18446744073709551616\nc: -9223372036854775808\nd: -9223372036854775809\n"
      "e: 0xFFFFFFFFFFFFFFFFF\nf: 9223372036854775807");
  EXPECT_TRUE(v["a"].is_number_unsigned());
  EXPECT_EQ(v["a"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(v["b"].is_number_float());
  EXPECT_EQ(v["b"].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v["c"].is_number_integer() && !v["c"].is_number_unsigned());
  EXPECT_EQ(v["c"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // As a double, -2^63-1 rounds to -2^63, the same number as c, so the type check is what tells
  // the two apart.
  EXPECT_TRUE(v["d"].is_number_float());
  EXPECT_EQ(v["d"].get<double>(), -9223372036854775809.0);
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["e"].get<double>(), 295147905179352825855.0);
  EXPECT_TRUE(v["f"].is_number_integer() && !v["f"].is_number_unsigned());
}

// NaN compares unequal to itself, so these spellings cannot be rows in the table above.
TEST(YamlToJson, NanIsAFloat) {
  Json v = to_json("[.nan, .NaN, .NAN]");
  for (const auto& e : v) EXPECT_TRUE(e.is_number_float() && std::isnan(e.get<double>()));
}

TEST(YamlToJson, RefusesWithLineAndColumn) {
  struct Case {
    const char* yaml;
    const char* message;
    int line;
    int column;
  };
  // Lines and columns count from 1. Keys clash by their JSON text, so 1 meets "1" and ~ meets
  // null. Tag errors point at the tag, not the value, and !! is spelled out in the message as
  // tag:yaml.org,2002:. The bad escape is reported behind its last digit: 55296 is 0xD800, and
  // column 11 is the closing quote.
  const Case cases[] = {
      {"a: 1\nb: 2\na: 3", "duplicate mapping key \"a\" at line 3 column 1", 3, 1},
      {"1: x\n\"1\": y", "duplicate mapping key \"1\" at line 2 column 1", 2, 1},
      {"top:\n  ~: a\n  null: b", "duplicate mapping key \"null\" at line 3 column 3", 3, 3},
      {"? [1, 2]\n: x", "a mapping key must be a scalar at line 1 column 3", 1, 3},
      {"a: [1\nb: 2", "end of sequence flow not found at line 2 column 2", 2, 2},
      {"a: !foo x", "unsupported tag !foo at line 1 column 4", 1, 4},
      {"a: !!binary aGk=", "unsupported tag tag:yaml.org,2002:binary at line 1 column 4", 1, 4},
      {"a: !!int 1.5", "\"1.5\" is not a valid !!int at line 1 column 4", 1, 4},
      {"a: !!bool yes", "\"yes\" is not a valid !!bool at line 1 column 4", 1, 4},
      {"a: !!set {x}", "unsupported tag tag:yaml.org,2002:set at line 1 column 4", 1, 4},
      {"a: 1\n---\nb: 2", "expected one YAML document, found 2 at line 3 column 1", 3, 1},
      {"a: \"\\ud800\"", "invalid unicode: 55296 at line 1 column 11", 1, 11},
      {"a: x\xff", "invalid UTF-8 in a scalar at line 1 column 4", 1, 4},
      {"\xc3: x", "invalid UTF-8 in a scalar at line 1 column 1", 1, 1},
      // Found by fuzzing: yaml-cpp's parser stops moving at these, and
      // reading all documents never ended.
      {" ,a*a(", "unexpected token at line 1 column 2", 1, 2},
      {"\n,\n    ", "unexpected token at line 2 column 1", 2, 1},
  };
  for (const auto& c : cases) {
    // Other exception types are not caught here, so a parser exception that escapes untranslated
    // fails the test.
    try {
      to_json(c.yaml);
      ADD_FAILURE() << "accepted: " << c.yaml;
    } catch (const YamlError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.yaml;
      EXPECT_EQ(e.line(), c.line) << c.yaml;
      EXPECT_EQ(e.column(), c.column) << c.yaml;
    }
  }
}

TEST(YamlToJson, HostileNestingIsAnErrorNotAStackOverflow) {
  std::string deep_flow(200, '[');
  deep_flow += std::string(200, ']');
  EXPECT_THAT([&] { to_json(deep_flow); }, ::testing::ThrowsMessage<YamlError>(HasSubstr("nested deeper than 128 levels")));

  // These brackets are also left unclosed, so any YamlError will do; what matters is that 100000
  // levels end in an exception.
  std::string deeper(100000, '[');
  EXPECT_THROW(to_json(deeper), YamlError);

  // Line i is indented by i spaces, which makes each k the child of the one before, 300 levels
  // deep without any brackets.
  std::string block;
  for (int i = 0; i < 300; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_THROW(to_json(block), YamlError);

  // An alias inside the collection it names makes a cycle.
  EXPECT_THAT([] { to_json("a: &x [1, *x]"); }, ::testing::ThrowsMessage<YamlError>(HasSubstr("nested deeper")));

  // 100 levels lie below the limit of 128 and have to be accepted.
  std::string nested_ok(100, '[');
  nested_ok += std::string(100, ']');
  EXPECT_NO_THROW(to_json(nested_ok));
}

TEST(YamlToJson, AliasExpansionIsBounded) {
  // Each level names the one before ten times: 10^levels strings in the end.
  auto laughs = [](int levels) {
    // laughs(3) writes l0, l1 and l2. l0 holds ten strings, l1 names l0 ten times for 100, and l2
    // reaches 1000.
    std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < levels; ++i) {
      std::string name = "l" + std::to_string(i), prev = "*l" + std::to_string(i - 1);
      text += name + ": &" + name + " [" + prev;
      for (int k = 1; k < 10; ++k) text += ", " + prev;
      text += "]\n";
    }
    return text;
  };
  Limits limits;
  // Values are counted as aliases expand: laughs(9) has 90 list items in its text but would grow
  // to 10^9 strings in l8 alone.
  limits.max_values = 50000;
  EXPECT_THAT([&] { to_json(laughs(9), limits); },
              ::testing::ThrowsMessage<YamlError>(HasSubstr("the document holds more than 50000 values")));
  // Runs with the default limits, which must leave room for modest alias use. The indexes step
  // from l2 through copies of l1 and l0 to the last x.
  EXPECT_EQ(to_json(laughs(3))["l2"][9][9][9], "x");
}

}  // namespace
}  // namespace kw::test
