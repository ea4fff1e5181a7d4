/*
 * Checks a JSON Schema 2020-12 validator: which schemas it refuses to compile, what a violation
 * says and which one comes first, how numbers compare and patterns match, and that deep or cyclic
 * input ends in an error. Many tests are tables whose rows pass through compile_error or
 * first_violation, which turn an outcome into text. The last part runs the official suite with one
 * parameterized test per file; suite_files finds the files and suite_registry supplies the
 * documents their schemas refer to. Without suite files no such test exists, and SuiteData then
 * skips, or fails when CI is set.
 */
#include "schema/schema.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kw::test {
using namespace kw::schema;
namespace {

using ::testing::HasSubstr;

Json parse(const char* text) { return Json::parse(text); }

// Turns a refusal into its message so that a table can compare it. An accepted schema gives
// "(compiled)", which contains none of the expected errors and so fails the row. Exceptions other
// than CompileError pass through and fail the test.
std::string compile_error(const Json& schema, const Registry* registry = nullptr) {
  try {
    Validator::compile(schema, registry);
  } catch (const CompileError& e) {
    return e.what();
  }
  return "(compiled)";
}

// Compiling is not guarded here: a schema that is refused throws out of the test instead of
// passing for a violation of the instance.
std::string first_violation(const char* schema, const Json& instance) {
  auto v = Validator::compile(parse(schema)).validate(instance);
  return v ? v->text() : "(valid)";
}

TEST(JsonSchemaCompile, RefusesSchemasThatBreakTheRules) {
  struct Case {
    const char* schema;
    const char* error;
  };
  // An error starts with the JSON Pointer of the offending keyword, "/" standing for the root.
  // Pointer escaping applies, so a property named a/b shows up as a~1b. Where two definitions
  // clash, the rows expect the later one, /$defs/b, to be blamed.
  const Case cases[] = {
      {R"(5)", "/: a schema must be an object or a boolean, found 5"},
      {R"({"type": 5})", "/type: must be a type name or an array of type names, found 5"},
      {R"({"type": "text"})", R"(/type: "text" is not a type)"},
      {R"({"type": []})", "/type: must not be empty"},
      {R"({"type": ["string", "string"]})", R"(/type: must not list "string" twice)"},
      {R"({"enum": 3})", "/enum: must be an array, found 3"},
      {R"({"minLength": -1})", "/minLength: must be a non-negative integer, found -1"},
      {R"({"maxItems": 1.5})", "/maxItems: must be a non-negative integer, found 1.5"},
      {R"({"minProperties": "2"})", R"(/minProperties: must be a non-negative integer, found "2")"},
      {R"({"multipleOf": 0})", "/multipleOf: must be greater than 0, found 0"},
      {R"({"multipleOf": -0.5})", "/multipleOf: must be greater than 0, found -0.5"},
      {R"({"minimum": "1"})", R"(/minimum: must be a number, found "1")"},
      {R"({"uniqueItems": "yes"})", R"(/uniqueItems: must be a boolean, found "yes")"},
      {R"({"required": "a"})", R"(/required: must be an array, found "a")"},
      {R"({"required": ["a", 1]})", "/required/1: must be a string, found 1"},
      {R"({"required": ["a", "b", "a"]})", R"(/required: must not list "a" twice)"},
      {R"({"dependentRequired": {"a": ["b", "b"]}})", R"(/dependentRequired/a: must not list "b" twice)"},
      {R"({"pattern": "(a"})", R"(/pattern: "(a" is not a valid regular expression: missing ')')"},
      {R"({"pattern": "[z-a]"})", "range out of order"},
      {R"({"patternProperties": {"a**": {}}})", R"(/patternProperties/a**: "a**" is not a valid regular expression)"},
      {R"({"properties": {"a": 5}})", "/properties/a: a schema must be an object or a boolean, found 5"},
      {R"({"properties": {"a/b": {"maxLength": -3}}})", "/properties/a~1b/maxLength: must be a non-negative"},
      {R"({"items": [{"type": "string"}]})", "/items: a schema must be an object or a boolean"},
      {R"({"prefixItems": []})", "/prefixItems: must not be empty"},
      {R"({"allOf": []})", "/allOf: must not be empty"},
      {R"({"anyOf": {}})", "/anyOf: must be an array, found {}"},
      {R"({"title": 3})", "/title: must be a string, found 3"},
      {R"({"$schema": 5})", "/$schema: must be a string, found 5"},
      {R"({"$anchor": "1st"})", R"(/$anchor: "1st" is not a valid anchor name)"},
      {R"({"$id": "https://example.com/s.json#part"})", "/$id: \"https://example.com/s.json#part\" must not have a fragment"},
      {R"({"$defs": {"a": {"$anchor": "x"}, "b": {"$anchor": "x"}}})", R"(/$defs/b/$anchor: the anchor "x" is defined twice)"},
      {R"({"$defs": {"a": {"$id": "https://example.com/a"}, "b": {"$id": "https://example.com/a"}}})",
       R"(/$defs/b/$id: the URI "https://example.com/a" identifies two different schemas)"},
      {R"({"$ref": "#/$defs/missing"})", R"(/$ref: cannot resolve "#/$defs/missing": nothing at "/$defs/missing")"},
      {R"({"$ref": "#nowhere"})", R"(/$ref: cannot resolve "#nowhere": "json-schema:///" has no anchor "nowhere")"},
      {R"({"$ref": "https://example.com/other.json"})",
       R"(/$ref: cannot resolve "https://example.com/other.json": "https://example.com/other.json" is not part of this schema (other documents are never fetched))"},
      {R"({"$ref": "other.json"})", "is not part of this schema"},
      {R"({"properties": {"a": {"$ref": "https://json-schema.org/draft/2020-12/schema"}}})",
       "/properties/a/$ref: cannot resolve"},
  };
  for (const auto& c : cases) {
    // A substring is enough, which lets a row give just the part of the message that matters, as
    // "range out of order" does.
    EXPECT_THAT(compile_error(parse(c.schema)), HasSubstr(c.error)) << c.schema;
  }
}

TEST(JsonSchemaCompile, RefusesHostilyDeepSchemas) {
  // Parsing does not recurse, and neither may compiling.
  std::string text;
  // Builds {"not":{"not": ... {} ... }} with 100000 levels, then closes as many braces as it
  // opened.
  for (int i = 0; i < 100000; ++i) text += R"({"not":)";
  text += "{}";
  for (int i = 0; i < 100000; ++i) text += "}";
  try {
    Validator::compile(Json::parse(text));
    // Reached only if compile returned, which must count as a failure too; without it an accepted
    // schema would pass the test silently.
    ADD_FAILURE() << "compiled";
  } catch (const CompileError& e) {
    EXPECT_THAT(e.what(), HasSubstr("subschemas nested too deeply"));
  }
}

TEST(JsonSchemaCompile, AppliesDraft202012WhateverSchemaSays) {
  // Under draft 4 exclusiveMinimum was a boolean and "dependencies" applied;
  // here the 2020-12 meanings hold.
  auto v = Validator::compile(parse(R"({
    "$schema": "http://json-schema.org/draft-04/schema#",
    "properties": {"n": {"exclusiveMinimum": 5}},
    "dependencies": {"a": ["b"]}
  })"));
  // 5 is not above the exclusive bound 5. A boolean reading of the keyword could not refuse it on
  // that ground.
  EXPECT_FALSE(v.is_valid(parse(R"({"n": 5})")));
  // "a" is present without "b", which "dependencies" would have refused, so a valid result shows
  // that the keyword has no effect.
  EXPECT_TRUE(v.is_valid(parse(R"({"n": 6, "a": 1})")));
}

TEST(JsonSchemaValidate, ViolationTextNamesLocationAndKeyword) {
  struct Case {
    const char* schema;
    const char* instance;
    const char* text;
  };
  // Lengths count characters, not bytes: "ä" takes two bytes in UTF-8 but is one character, so
  // minLength 2 refuses it. Numbers keep the form they were written in (1.0 stays 1.0), the noun
  // follows the count (1 item, 2 items), and a member named a~b appears in the location as a~0b.
  const Case cases[] = {
      {R"({"properties": {"booth": {"properties": {"x": {"type": "number"}}}}})", R"({"booth": {"x": "a"}})",
       R"(/booth/x: "a" is not of type "number")"},
      {R"({"type": ["string", "null"]})", "5", R"(/: 5 is not of types "string", "null")"},
      {R"({"required": ["slug", "name"]})", R"({"slug": "a"})", R"(/: "name" is a required property)"},
      {R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})",
       R"(/: "b" is a required property because "a" is present)"},
      {R"({"properties": {"a": {}}, "additionalProperties": false})", R"({"a": 1, "zz": 2})",
       R"(/: Additional properties are not allowed ("zz" was unexpected))"},
      {R"({"unevaluatedProperties": false, "allOf": [{"properties": {"a": {}}}]})", R"({"a": 1, "b": 2})",
       R"(/: Unevaluated properties are not allowed ("b" was unexpected))"},
      {R"({"enum": ["R", "I"]})", R"("X")", R"(/: "X" is not one of ["R","I"])"},
      {R"({"const": 3})", "4", "/: 3 was expected, found 4"},
      {R"({"minimum": 1.5})", "1", "/: 1 is less than the minimum of 1.5"},
      {R"({"maximum": 50})", "51", "/: 51 is greater than the maximum of 50"},
      {R"({"exclusiveMinimum": 0})", "0", "/: 0 is less than or equal to the minimum of 0"},
      {R"({"exclusiveMaximum": 1})", "1.0", "/: 1.0 is greater than or equal to the maximum of 1"},
      {R"({"multipleOf": 0.01})", "19.995", "/: 19.995 is not a multiple of 0.01"},
      {R"({"minLength": 2})", R"("ä")", R"(/: "ä" is shorter than 2 characters)"},
      {R"({"maxLength": 1})", R"("äb")", R"(/: "äb" is longer than 1 character)"},
      {R"({"pattern": "^[a-z]+$"})", R"("Ab")", R"(/: "Ab" does not match "^[a-z]+$")"},
      {R"({"propertyNames": {"pattern": "^[a-z]+$"}})", R"({"ok": 1, "Bad": 2})", R"(/: invalid property name: "Bad" does not match "^[a-z]+$")"},
      {R"({"minItems": 1})", "[]", "/: [] has less than 1 item"},
      {R"({"maxItems": 2})", "[1,2,3]", "/: [1,2,3] has more than 2 items"},
      {R"({"uniqueItems": true})", "[1, 2, 1.0]", "/: [1,2,1.0] has non-unique elements"},
      {R"({"contains": {"type": "string"}})", "[1]", R"(/: [1] does not contain an item valid under the "contains" schema)"},
      {R"({"contains": {"type": "string"}, "minContains": 2})", R"(["a", 1])",
       R"(/: ["a",1] contains fewer than 2 items valid under the "contains" schema)"},
      {R"({"contains": {"type": "string"}, "maxContains": 1})", R"(["a", "b"])",
       R"(/: ["a","b"] contains more than 1 item valid under the "contains" schema)"},
      {R"({"items": {"type": "integer"}})", "[1, 2.5]", R"(/1: 2.5 is not of type "integer")"},
      {R"({"prefixItems": [{}], "items": false})", "[1, 2]", "/1: False schema does not allow 2"},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "1",
       "/: 1 is not valid under any of the schemas listed in the 'anyOf' keyword"},
      {R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})", "1",
       "/: 1 is valid under more than one of the schemas listed in the 'oneOf' keyword"},
      {R"({"not": {"type": "null"}})", "null", R"(/: {"type":"null"} is not allowed for null)"},
      {R"({"if": {"required": ["booth"]}, "then": {"required": ["hall"]}})", R"({"booth": {}})",
       R"(/: "hall" is a required property)"},
      {R"({"$defs": {"slug": {"pattern": "^[a-z-]+$"}}, "properties": {"a~b": {"$ref": "#/$defs/slug"}}})",
       R"({"a~b": "X"})", R"(/a~0b: "X" does not match "^[a-z-]+$")"},
  };
  for (const auto& c : cases) {
    // The whole text is compared here, unlike the compile errors, so a change of wording in a
    // message must be made in the table as well.
    EXPECT_EQ(first_violation(c.schema, Json::parse(c.instance)), c.text) << c.schema << " with " << c.instance;
  }
}

TEST(JsonSchemaValidate, ViolationCarriesKeywordAndSchemaLocation) {
  // The bound is reached through a $ref, to tell apart the two locations a violation carries.
  auto v = Validator::compile(parse(R"({"$defs": {"n": {"minimum": 0}}, "properties": {"a": {"$ref": "#/$defs/n"}}})"));
  auto violation = v.validate(parse(R"({"a": -1})"));
  ASSERT_TRUE(violation);
  EXPECT_EQ(violation->instance_location, "/a");
  EXPECT_EQ(violation->keyword, "minimum");
  // The schema location is where the keyword stands, in $defs, and not the path through
  // /properties/a/$ref that led there.
  EXPECT_EQ(violation->schema_location, "/$defs/n/minimum");
}

TEST(JsonSchemaValidate, FirstViolationFollowsAFixedOrder) {
  // Members are visited in key order whatever the file's order; assertions
  // on the value come before its members, which come before in-place
  // applicators; unevaluated* come last.
  const char* schema = R"({
    "type": "object", "required": ["name"],
    "properties": {"b": {"type": "string"}, "a": {"type": "string"}},
    "allOf": [{"maxProperties": 1}],
    "unevaluatedProperties": false
  })";
  // An array fails "type" on the value itself, before any member is looked at.
  EXPECT_EQ(first_violation(schema, parse("[]")), R"(/: [] is not of type "object")");
  // Both members have the wrong type and there are too many of them, but the missing name is an
  // assertion on the value itself and wins.
  EXPECT_EQ(first_violation(schema, parse(R"({"b": 1, "a": 2})")), R"(/: "name" is a required property)");
  // With "name" present the members come next. "a" is reported although "b" is written first and
  // is wrong too, and although three members also break maxProperties in allOf.
  EXPECT_EQ(first_violation(schema, parse(R"({"name": 0, "b": 1, "a": 2})")), R"(/a: 2 is not of type "string")");
  // The members now pass, as "name" has no schema under properties. Two members against a maximum
  // of 1 fail in allOf, ahead of the unevaluated "name".
  EXPECT_EQ(first_violation(schema, parse(R"({"name": 0, "b": "x"})")),
            R"(/: {"b":"x","name":0} has more than 1 property)");
  // One member satisfies allOf, so what is left is the last check: no subschema has evaluated
  // "name".
  EXPECT_EQ(first_violation(schema, parse(R"({"name": 0})")),
            R"(/: Unevaluated properties are not allowed ("name" was unexpected))");
}

TEST(JsonSchemaValidate, ComparesNumbersExactly) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // 18446744073709551615 is 2^64 - 1 and would round to 2^64 as a double, making the row with
  // 18446744073709551616.0 pass its maximum. Multiples follow the decimal values: 0.3 is 3 times
  // 0.1, though dividing the doubles gives slightly less than 3, and 0.00751 is 75.1 times 0.0001,
  // hence refused. Objects are equal whatever their member order, and 1 equals 1.0 inside them as
  // well.
  const Case cases[] = {
      {R"({"type": "integer"})", "1.0", true},
      {R"({"type": "integer"})", "1.5", false},
      {R"({"type": "integer"})", "1e300", true},
      {R"({"maximum": 18446744073709551615})", "18446744073709551615", true},
      {R"({"maximum": 18446744073709551615})", "18446744073709551616.0", false},
      {R"({"minimum": -9223372036854775808})", "-9223372036854775808", true},
      // 2^53 + 1 against the double 2^53: a conversion to double would call them equal.
      {R"({"maximum": 9007199254740992.0})", "9007199254740993", false},
      {R"({"exclusiveMinimum": 9007199254740993})", "9007199254740992.0", false},
      {R"({"uniqueItems": true})", "[9007199254740993, 9007199254740992.0]", true},
      {R"({"uniqueItems": true})", R"([{"a": 1, "b": [2]}, {"b": [2.0], "a": 1.0}])", false},
      {R"({"enum": [1, "1"]})", "1.0", true},
      {R"({"const": {"a": [0]}})", R"({"a": [-0.0]})", true},
      {R"({"multipleOf": 0.0001})", "0.0075", true},
      {R"({"multipleOf": 0.0001})", "0.00751", false},
      {R"({"multipleOf": 0.01})", "19.99", true},
      {R"({"multipleOf": 0.1})", "0.3", true},
      {R"({"multipleOf": 0.5})", "1e308", true},
      {R"({"multipleOf": 0.123456789})", "1e308", false},
      {R"({"multipleOf": 3})", "18446744073709551615", true},
      {R"({"multipleOf": 1e-20})", "3", true},
      {R"({"multipleOf": 7})", "-14", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Validator::compile(parse(c.schema)).is_valid(parse(c.instance)), c.valid) << c.schema << " " << c.instance;
  }
}

TEST(JsonSchemaValidate, NonFiniteNumbersFailNumericBounds) {
  // YAML's .nan and .inf reach the validator as doubles.
  auto v = Validator::compile(parse(R"({"minimum": 0, "maximum": 10})"));
  // Every ordered comparison with NaN is false, so a check that merely asks whether the value is
  // below the minimum or above the maximum would let it through.
  EXPECT_FALSE(v.is_valid(Json(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(v.is_valid(Json(std::numeric_limits<double>::infinity())));
  // Infinity is no multiple of any divisor, and on the next line it is no integer either, though
  // it has no fractional part to give it away.
  EXPECT_FALSE(Validator::compile(parse(R"({"multipleOf": 1})")).is_valid(Json(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(Validator::compile(parse(R"({"type": "integer"})")).is_valid(Json(std::numeric_limits<double>::infinity())));
}

TEST(JsonSchemaPattern, FollowsEcmaScriptSemantics) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The bytes F0 9F 90 B2 are U+1F432 in UTF-8, one code point, so a single dot matches them. The
  // pattern may also spell it as the surrogate pair D83D DC32: 0x10000 + 0x3D * 0x400 + 0x32 =
  // 0x1F432. A pattern may match anywhere in the text unless it is anchored, which is why most
  // rows carry ^ and $.
  const Case cases[] = {
      {"^\\d+$", "123", true},
      {"^\\d+$", "\u0661\u0662", false},  // \d is ASCII only
      {"^\\w+$", "caf\u00e9", false},
      {"^\\s$", "\u00a0", true},
      {"^\\S$", "\u00a0", false},
      {"^abc$", "abc\n", false},  // $ is the end of the text, not of a line
      {"^b", "a\nb", false},
      {"^.$", "\n", false},
      {"^.$", "\xF0\x9F\x90\xB2", true},  // code points, not UTF-16 units
      {"^[^a]$", "\xF0\x9F\x90\xB2", true},
      {"\\bfoo\\b", "a foo.", true},
      {"\\bfoo\\b", "\u00e9foo\u00e9", true},  // \b knows ASCII word characters only
      {"\\Bfoo", "afoo", true},
      {"^\\p{Lu}+$", "\u00c4\u00d6", true},
      {"^\\P{L}$", "1", true},
      {"^\\p{Script=Greek}$", "\u03b1", true},
      {"^[\\d-z]+$", "1-z", true},
      {"(a)|\\1b", "b", true},  // a back reference to a group that did not take part matches nothing
      {"^(?<y>\\d{2})-\\k<y>$", "12-12", true},
      {"^(?<y>\\d{2})-\\k<y>$", "12-13", false},
      {"^[^]$", "x", true},
      {"[]", "x", false},
      {"a{", "a{", true},
      {"x{2,3}y", "xxy", true},
      {"^\\u00e9\\u{1F432}$", "\u00e9\xF0\x9F\x90\xB2", true},
      {"^\\uD83D\\uDC32$", "\xF0\x9F\x90\xB2", true},
      {"^\\cJ$", "\n", true},
      {"^[\\b]$", "\b", true},
      {"^\\/\\.\\-$", "/.-", true},
      {"(?=a)a(?!b)", "ac", true},
      {"(?<=\\$)\\d", "$5", true},
      {"^a+?$", "aaa", true},
      // ASCII text takes a faster path; non-ASCII parts of the pattern must keep their meaning there.
      {"^[^\u00e4]$", "a", true},
      {"^(?:\u00e4|a)$", "a", true},
      {"\u00e4", "a", false},
      {"^\\P{L}$", "\u00e4", false},
      {"^[\\s\\S]$", "\u3000", true},
  };
  for (const auto& c : cases) {
    // Built directly rather than parsed from text, so a pattern needs C++ escaping but no JSON
    // escaping on top: "\\d" in the table reaches the compiler as \d.
    Json schema = {{"pattern", c.pattern}};
    EXPECT_EQ(Validator::compile(schema).is_valid(Json(c.text)), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(JsonSchemaPattern, RefusesWhatEcmaScriptRefuses) {
  // These must fail in compile, before any text is matched. Among them are back references to
  // groups that do not exist: (a)\2 has one group, and \k<x> names a group where only y is
  // defined.
  for (const char* pattern : {"(", ")", "[a", "a**", "*a", "\\", "\\1", "(a)\\2", "\\k<x>(?<y>a)",
                              "(?<n>a)(?<n>b)", "\\p{NoSuchProperty}", "\\Z", "\\e", "\\xZZ", "\\u{110000}",
                              "x{3,2}", "^*", "(?<=a+)b", "(?i)a"}) {
    Json schema = {{"pattern", pattern}};
    EXPECT_THAT(compile_error(schema), HasSubstr("is not a valid regular expression")) << pattern;
  }
}

TEST(JsonSchemaPattern, CatastrophicBacktrackingFailsInsteadOfHanging) {
  // Either branch matches each a, so a backtracking matcher has 2 ways per character. With 64 of
  // them followed by "!", which keeps $ from matching, that makes 2^64 paths to try.
  auto v = Validator::compile(parse(R"({"pattern": "^(a|a)*$"})"));
  auto start = std::chrono::steady_clock::now();
  auto violation = v.validate(Json(std::string(64, 'a') + "!"));
  ASSERT_TRUE(violation);
  // The text really does not match, so a pattern violation is the right answer whether the search
  // finished or was given up.
  EXPECT_EQ(violation->keyword, "pattern");
  // A generous bound meant to hold on slow machines; trying every path would exceed it by far.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Long input without backtracking is no problem: matching does not recurse.
  auto linear = Validator::compile(parse(R"({"pattern": "^(?:ab)*$"})"));
  std::string text;
  // 400000 characters, with one round of the group for each "ab".
  for (int i = 0; i < 200000; ++i) text += "ab";
  EXPECT_TRUE(linear.is_valid(Json(text)));
}

TEST(JsonSchemaValidate, CyclesAndDeepInstancesFailWithoutExhaustingTheStack) {
  // The two definitions refer to each other without ever moving on to a part of the instance, so
  // even {} would be followed forever. The schema still compiles; the cycle must come out as a
  // violation from validate, not as an exception.
  auto cycle = Validator::compile(parse(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})"));
  auto violation = cycle.validate(parse("{}"));
  ASSERT_TRUE(violation);
  EXPECT_THAT(violation->message, HasSubstr("deeper than"));

  // This schema refers to itself too, but each step goes one array deeper into the instance, so it
  // ends where the instance does.
  auto tree = Validator::compile(parse(R"({"type": "array", "items": {"$ref": "#"}})"));
  // Builds from the inside out and gives depth + 1 arrays: nested(2) is [[[]]]. The moves keep a
  // round from copying everything built so far.
  auto nested = [](int depth) {
    Json v = Json::array();
    for (int i = 0; i < depth; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  // Depth that comes from the instance must be refused as well, while the next line makes sure
  // that 101 arrays still pass.
  EXPECT_FALSE(tree.is_valid(nested(100000)));
  EXPECT_TRUE(tree.is_valid(nested(100)));
}

TEST(JsonSchemaValidate, ShortensLongValuesInMessages) {
  // Written out in full the value takes 1001 characters: 500 digits, 499 commas and 2 brackets.
  auto violation = Validator::compile(parse(R"({"type": "string"})")).validate(Json(std::vector<int>(500, 7)));
  ASSERT_TRUE(violation);
  EXPECT_LT(violation->message.size(), 260u);
  // The cut shortens the value alone; the reason after it must remain whole.
  EXPECT_THAT(violation->message, HasSubstr(",7... is not of type \"string\""));
}

TEST(JsonSchemaRegistry, ResolvesOnlyRegisteredDocumentsAndOutlivesTheRegistry) {
  Json schema = parse(R"({"properties": {"slug": {"$ref": "https://example.com/defs.json#/$defs/slug"}}})");
  // Without a registry even a well-formed absolute reference is an error at compile time.
  EXPECT_THAT(compile_error(schema), HasSubstr("other documents are never fetched"));

  // Declared outside the block so that it outlives the registry it is compiled with; optional,
  // because it gets its value only inside.
  std::optional<Validator> v;
  {
    Registry registry;
    registry.add("https://example.com/defs.json", parse(R"({"$defs": {"slug": {"type": "string", "minLength": 1}}})"));
    v = Validator::compile(schema, &registry);
  }
  EXPECT_TRUE(v->is_valid(parse(R"({"slug": "a"})")));
  // The failing minLength stands in the registered document, so its schema must still be usable
  // after the registry is gone. The location is that of the instance.
  EXPECT_EQ(v->validate(parse(R"({"slug": ""})"))->text(), R"(/slug: "" is shorter than 1 character)");

  Registry registry;
  // A document needs an absolute URI without a fragment: references are looked up by that URI, and
  // a fragment points inside a document.
  EXPECT_THROW(registry.add("relative/defs.json", Json::object()), CompileError);
  EXPECT_THROW(registry.add("https://example.com/a.json#frag", Json::object()), CompileError);
}

TEST(JsonSchemaValidate, OneValidatorServesManyThreads) {
  auto v = Validator::compile(parse(R"({
    "type": "object", "required": ["slug"],
    "properties": {"slug": {"type": "string", "pattern": "^[a-z0-9-]+$"}, "n": {"multipleOf": 0.5}},
    "unevaluatedProperties": false
  })"));
  const Json good = parse(R"({"slug": "maler-in", "n": 2.5})");
  const Json bad = parse(R"({"slug": "Maler", "n": 2.5})");
  // Worked out once before the threads start, so that every thread compares with the result of an
  // undisturbed run.
  const std::string expected = v.validate(bad)->text();
  // Threads count mismatches here and the test checks the sum once, so a fault shows as one
  // failure rather than thousands: 8 threads with 500 rounds make 8000 checks.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!v.is_valid(good)) ++wrong;
        auto violation = v.validate(bad);
        // The order matters: text() may be asked for only after the violation is known to exist.
        if (!violation || violation->text() != expected) ++wrong;
      }
    });
  }
  // Joined before the count is read and before the validator and instances the threads refer to go
  // out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Runs the official JSON Schema test suite (draft 2020-12) from the shared
// test data. Files outside optional/ must pass whole; optional/ files run
// and report their pass count only.

namespace fs = std::filesystem;

// The folder that holds json-schema-suite/ and json-schema-meta/: the one
// beside the checkout, unless the environment names another copy.
constexpr const char* kTestdataVariable = "KW_TESTDATA_DIR";
// A variable that is set but empty counts as not set, and the folder fixed at build time is used.
fs::path testdata_dir() {
  const char* dir = std::getenv(kTestdataVariable);
  return dir && *dir ? fs::path(dir) : fs::path(KW_TESTDATA_DIR);
}

// These paths are set during static initialization, in the order written, as the second builds on
// the first. The environment variable must therefore be set before the program starts.
const fs::path kSuiteDir = testdata_dir() / "json-schema-suite";
const fs::path kCasesDir = kSuiteDir / "tests" / "draft2020-12";
const fs::path kMetaDir = testdata_dir() / "json-schema-meta" / "draft2020-12";

// Binary mode hands the bytes to the parser as they are, without any translation of line ends.
Json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// The suite's remote documents under http://localhost:1234/ and the
// 2020-12 meta-schemas under their "$id".
const Registry& suite_registry() {
  // Built on the first call and then shared by the file tests in this process. Building it late
  // also means that the folders are not opened when no suite is there.
  static const Registry registry = [] {
    Registry r;
    for (const auto& entry : fs::recursive_directory_iterator(kSuiteDir / "remotes")) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      // The generic form uses forward slashes on every platform, as the URI needs:
      // remotes/sub/x.json is registered as sub/x.json below the base.
      auto relative = fs::relative(entry.path(), kSuiteDir / "remotes").generic_string();
      r.add("http://localhost:1234/" + relative, read_json(entry.path()));
    }
    for (const auto& entry : fs::directory_iterator(kMetaDir)) {
      if (entry.path().extension() != ".json") continue;
      Json doc = read_json(entry.path());
      // Schemas refer to a meta-schema by its "$id", not by the file it is stored in, so that is
      // its key.
      r.add(doc.at("$id").get<std::string>(), doc);
    }
    return r;
  }();
  return registry;
}

// Lists the suite's case files relative to kCasesDir. The same strings serve as test parameters,
// as the source of test names and, by their optional/ prefix, as the mark of what may fail.
std::vector<std::string> suite_files() {
  std::vector<std::string> files;
  // Opening a missing folder would throw, and this runs while tests are being registered; an empty
  // list leaves the other tests able to run.
  if (!fs::is_directory(kCasesDir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(kCasesDir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(fs::relative(entry.path(), kCasesDir).generic_string());
    }
  }
  // Directory iteration has no fixed order, so sorting keeps the order of the tests the same from
  // run to run.
  std::sort(files.begin(), files.end());
  return files;
}

class Suite : public ::testing::TestWithParam<std::string> {};

// Each group in the file compiles its schema once and runs its instances against it. Misses are
// collected instead of checked one by one, so a failing file lists them together and an optional
// file can report them without failing.
TEST_P(Suite, File) {
  const std::string& file = GetParam();
  const bool optional = file.starts_with("optional/");
  Json cases = read_json(kCasesDir / file);
  std::size_t passed = 0, total = 0;
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    const std::string description = c.at("description").get<std::string>();
    std::optional<Validator> validator;
    std::string compile_error;
    try {
      validator = Validator::compile(c.at("schema"), &suite_registry());
    } catch (const CompileError& e) {
      compile_error = e.what();
    }
    for (const auto& t : c.at("tests")) {
      const std::string test = t.at("description").get<std::string>();
      ++total;
      const std::string name = description + " / " + test;
      // A schema that was refused fails each of its tests, and they still count in the total;
      // otherwise a refusal would make the file look better than it is.
      if (!validator) {
        failures.push_back(name + ": schema refused: " + compile_error);
        continue;
      }
      const bool expected = t.at("valid").get<bool>();
      const bool valid = validator->is_valid(t.at("data"));
      const auto violation = validator->validate(t.at("data"));
      // The two calls must tell the same story: valid means no violation. Testing this first also
      // guarantees that a violation exists when the next branch reports a wrongly refused
      // instance.
      if (valid != !violation.has_value()) {
        failures.push_back(name + ": is_valid and validate disagree");
      } else if (valid != expected) {
        failures.push_back(name + (expected ? ": refused: " + violation->text() : ": accepted"));
      } else {
        ++passed;
      }
    }
  }
  // Printed for required files too, so the log shows how much of the suite ran and not only what
  // failed.
  std::cout << "draft2020-12/" << file << ": " << passed << " of " << total << " passed"
            << (optional ? " (optional, reported only)" : "") << "\n";
  std::string listing;
  for (const auto& f : failures) listing += "  " + f + "\n";
  if (optional) {
    // "format" only annotates here, so the format/ files' misses say nothing.
    if (!file.starts_with("optional/format/")) std::cout << listing;
  } else {
    EXPECT_TRUE(failures.empty()) << listing;
  }
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  // Drops the five characters of ".json", which suite_files guarantees. GoogleTest takes only
  // letters, digits and underscores in names, so optional/format/date-time.json becomes
  // optional_format_date_time. Two files that differ only in replaced characters would get the
  // same name, which GoogleTest refuses.
  std::string name = info.param.substr(0, info.param.size() - 5);
  for (char& ch : name) {
    // The cast matters because isalnum is undefined for negative values, which a plain char may
    // hold.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Draft202012, Suite, ::testing::ValuesIn(suite_files()), test_name);
// Without the suite there are no cases; SuiteData says why.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Suite);

// A clone alone has no suite: the run skips it and says where it looked; in
// CI it must be there.
TEST(SuiteData, IsPresent) {
  // Skips only if both hold: no files and no CI variable. With CI set, an empty list falls through
  // to the count below and fails there.
  if (suite_files().empty() && !std::getenv("CI")) {
    GTEST_SKIP() << "JSON Schema test suite not found in " << kCasesDir.lexically_normal().string() << "; set "
                 << kTestdataVariable << " to a folder holding json-schema-suite/ and json-schema-meta/ to run it";
  }
  // Asks for more than a handful of files, so that a partial copy of the suite does not pass as
  // the whole.
  EXPECT_GT(suite_files().size(), 40u) << kCasesDir;
}

}  // namespace
}  // namespace kw::test
