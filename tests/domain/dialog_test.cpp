// Dialog trees: reading, both writers, and the rule check an admin's tree
// must pass.
#include "domain/dialog.hpp"

#include <gtest/gtest.h>

#include "support/read_error.hpp"

#include "db/profession_json.hpp"
#include "domain/profession.hpp"
#include "domain/professions.hpp"

namespace kw::test::domain_dialog {
using namespace kw::domain;
using namespace kw::domain::profession;
namespace {

// Fixes the type for the shared helper, which turns a failed read into text: "data: " for JSON of
// the wrong shape, "syntax: " for text that is not well formed.
std::string read_error(std::string_view text) { return test::read_error<DialogTree>(text); }

TEST(DialogRead, RefusalsNameTheMemberPathAndTheReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The path names members with dots and elements with an index from 0. In the array form,
  // positions replace the member names: "[2].a[1][0]" is the third element (the nodes), node a,
  // its second element (the choices) and the first of those. A tree array that is too short is a
  // data error, while a fourth element counts as trailing characters and so as syntax.
  const Case cases[] = {
      {R"({"start":"a","nodes":{}})", "data: missing field `slug`"},
      {R"({"nodes":{},"slug":"m"})", "data: missing field `start`"},
      {R"({"slug":"m","start":"a","nodes":{"a":{"choices":[]}}})",
       "data: nodes.a: missing field `text`"},
      {R"({"slug":"m","start":"a","nodes":{"a":{"text":"t","choices":[{"goto":"a"}]}}})",
       "data: nodes.a.choices[0]: missing field `text`"},
      {R"({"slug":"m","start":"a","nodes":{"a":{"text":"t","choices":[{"text":"x"},{"text":"y","goto":3}]}}})",
       "data: nodes.a.choices[1].goto: invalid type: integer `3`, expected a string"},
      {R"({"slug":"m","start":"a","start":"b","nodes":{}})", "data: duplicate field `start`"},
      {R"({"slug":"m","start":"a","nodes":{"a":{"text":"t","text":"u","choices":[]}}})",
       "data: nodes.a: duplicate field `text`"},
      {R"({"slug":"m","start":"a","nodes":[]})", "data: nodes: invalid type: sequence, expected a map"},
      {R"({"slug":"m","start":"a","nodes":{"a":"t"}})",
       "data: nodes.a: invalid type: string \"t\", expected struct DialogNode"},
      {R"({"slug":"m","start":"a","nodes":{"a":{"text":"t","choices":{}}}})",
       "data: nodes.a.choices: invalid type: map, expected a sequence"},
      {R"({"slug":"m","start":"a","nodes":{"a":{"text":"t","choices":[7]}}})",
       "data: nodes.a.choices[0]: invalid type: integer `7`, expected struct DialogChoice"},
      {R"(["m","a"])", "data: invalid length 2, expected struct DialogTree with 3 elements"},
      {R"(["m","a",{"a":["t"]}])",
       "data: [2].a: invalid length 1, expected struct DialogNode with 2 elements"},
      {R"(["m","a",{"a":["t",[["x"]]]}])",
       "data: [2].a[1][0]: invalid length 1, expected struct DialogChoice with 2 elements"},
      {R"(["m","a",{},1])", "syntax: trailing characters"},
      {R"("tree")", "data: invalid type: string \"tree\", expected struct DialogTree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

// The path is counted from the outermost value read, so the same fault gains the prefix "dialog."
// inside a profession.
TEST(DialogRead, InsideAProfessionBodyThePathStartsAtDialog) {
  try {
    json::read<Profession>(
        R"({"slug":"m","title":"M","description":"D","stats":{"interest":[],"difficulty":1},)"
        R"("dialog":{"slug":"m","start":"a","nodes":{"a b":{"text":"t","choices":[{"text":"x"},{"text":false}]}}}})");
    ADD_FAILURE() << "read";
  } catch (const json::DataError& e) {
    // The node id goes into the path as it is, with its space and without quotes. Index 1 is the
    // second choice, whose text is false instead of a string.
    EXPECT_EQ(e.path(), "dialog.nodes.a b.choices[1].text");
  }
}

TEST(DialogRead, ShapesThatReadWithoutComplaint) {
  // A repeated node id keeps the later node; unknown members are dropped;
  // goto absent and null are no target, the empty text is one.
  const DialogTree t = json::read<DialogTree>(
      R"({"mood":"x","slug":"","start":"gone","nodes":{"a":{"text":"first","choices":[]},)"
      R"("b":{"text":"","extra":[1],"choices":[{"text":"","goto":""},{"text":"n","goto":null},{"text":"m"}]},)"
      R"("a":{"text":"second","choices":[]}}})");
  ASSERT_EQ(t.nodes.size(), 2u);
  EXPECT_EQ(t.nodes.at("a").text, "second");
  // The first choice has a target that is the empty string, which differs from having none. Mixing
  // the two up would turn a link to the node with the empty id into an end of the dialog.
  EXPECT_EQ(t.nodes.at("b").choices,
            (std::vector<DialogChoice>{{"", ""}, {"n", std::nullopt}, {"m", std::nullopt}}));
  // Writing evens out the input: the unknown members are gone, node a appears once, and a goto
  // that was absent comes back as null.
  EXPECT_EQ(json::write(t), R"({"slug":"","start":"gone","nodes":{"a":{"text":"second","choices":[]},)"
                            R"("b":{"text":"","choices":[{"text":"","goto":""},{"text":"n","goto":null},)"
                            R"({"text":"m","goto":null}]}}})");

  // The array form, at every level, with goto null.
  const DialogTree arrays = json::read<DialogTree>(R"(["m","s",{"s":["Hallo",[["Ja","s"],["Nein",null]]]}])");
  // In this form null has to be written out, since a choice array must have two elements.
  EXPECT_EQ(arrays.nodes.at("s").choices, (std::vector<DialogChoice>{{"Ja", "s"}, {"Nein", std::nullopt}}));

  // Both routes must give back an equal tree, although the text and the value form order their
  // members differently.
  EXPECT_EQ(json::from_text<DialogTree>(json::write(arrays)), arrays);
  EXPECT_EQ(json::from_value<DialogTree>(json::to_value(arrays)), arrays);
}

// The nodes go in as z, a, Z and come out as Z, a, z: ids are ordered by byte, and capitals come
// before small letters.
TEST(DialogWrite, NodesInIdOrderAndMembersAsEachFormHasThem) {
  DialogTree t{"maler", "z", {}};
  t.nodes.emplace("z", DialogNode{"Zuletzt", {DialogChoice{"Weiter", "a"}}});
  t.nodes.emplace("a", DialogNode{"Anfang", {DialogChoice{"Ende", std::nullopt}}});
  t.nodes.emplace("Z", DialogNode{"Gross", {}});
  // The text form has its members in a fixed order: slug, start, nodes, and text before choices.
  EXPECT_EQ(json::write(t),
            R"({"slug":"maler","start":"z","nodes":{"Z":{"text":"Gross","choices":[]},)"
            R"("a":{"text":"Anfang","choices":[{"text":"Ende","goto":null}]},)"
            R"("z":{"text":"Zuletzt","choices":[{"text":"Weiter","goto":"a"}]}}})");
  // The value form sorts the members by name at every level, so nodes comes before slug and
  // choices before text.
  EXPECT_EQ(json::dump(json::to_value(t)),
            R"({"nodes":{"Z":{"choices":[],"text":"Gross"},"a":{"choices":[{"goto":null,"text":"Ende"}],)"
            R"("text":"Anfang"},"z":{"choices":[{"goto":"a","text":"Weiter"}],"text":"Zuletzt"}},)"
            R"("slug":"maler","start":"z"})");
}

// ---------------------------------------------------------------------------

std::string check(const DialogTree& t, std::string_view slug = "maler") {
  // Gives "ok" for an accepted tree and the error's detail otherwise, so that one comparison
  // covers both. The kind is checked on the way, as the detail does not show it.
  try {
    professions::validate_dialog_tree(t, slug);
  } catch (const professions::ProfessionError& e) {
    EXPECT_EQ(e.kind(), professions::ProfessionError::Kind::BadRequest);
    return e.detail();
  }
  return "ok";
}

// Reading checks the shape alone, so trees that break the rules can be built from text.
DialogTree tree(const char* text) { return json::read<DialogTree>(text); }

// Repeats the whole string, so a letter of two bytes counts once: 2000 times "ä" is 2000
// characters in 4000 bytes.
std::string times(std::size_t n, std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One node "s" with the given text and choices.
DialogTree single(std::string text, std::vector<DialogChoice> choices) {
  // The slug is the one that check expects by default and the start node exists, so a refusal can
  // come from the text or the choices alone.
  DialogTree t{"maler", "s", {}};
  t.nodes["s"] = DialogNode{std::move(text), std::move(choices)};
  return t;
}

TEST(ValidateDialogTree, RulesInTheirOrderWithTheirTexts) {
  // A single choice without a target, the least that a valid node needs.
  const std::vector<DialogChoice> one{{"Ok", std::nullopt}};
  struct Case {
    const char* name;
    DialogTree tree;
    std::string expected;
  };
  // Rows with two faults fix the order of the rules: slug before the empty node list, that before
  // the start node, nodes by id, and in a choice its text before its goto. Lengths count
  // characters, not bytes, so 200 times "ß" passes. The slug is compared without surrounding white
  // space, but start and goto must match an id exactly. Unreachable nodes and loops are allowed,
  // and the empty string is an ordinary id if a node has it.
  const Case cases[] = {
      {"slug with spaces passes", tree(R"({"slug":" maler\u3000","start":"s","nodes":{"s":{"text":"Hi","choices":[{"text":"Ok"}]}}})"), "ok"},
      {"slug before nodes", tree(R"({"slug":"bäcker","start":"s","nodes":{}})"), "dialog.slug must match profession slug"},
      {"slug compares bytes", tree(R"({"slug":"Maler","start":"s","nodes":{"s":{"text":"x","choices":[{"text":"y"}]}}})"),
       "dialog.slug must match profession slug"},
      {"no nodes", tree(R"({"slug":"maler","start":"s","nodes":{}})"), "dialog must contain at least one node"},
      {"start untrimmed", tree(R"({"slug":"maler","start":"s ","nodes":{"s":{"text":"x","choices":[{"text":"y"}]}}})"),
       "dialog start node `s ` missing from nodes"},
      {"text of 2000 two-byte letters", single(times(2000, "ä"), one), "ok"},
      {"text of 2001 letters", single(times(2001, "a"), one), "dialog node `s` text must be 1–2000 characters"},
      {"text of white space only", single(" \t\n\u00a0", one), "dialog node `s` text must be 1–2000 characters"},
      {"no choices", single("Hi", {}), "dialog node `s` must have 1–8 choices"},
      {"eight choices", single("Hi", std::vector<DialogChoice>(8, {"Ok", std::nullopt})), "ok"},
      {"nine choices", single("Hi", std::vector<DialogChoice>(9, {"Ok", std::nullopt})),
       "dialog node `s` must have 1–8 choices"},
      {"choice text of 200", single("Hi", {{times(200, "ß"), std::nullopt}}), "ok"},
      {"choice text of 201", single("Hi", {{times(201, "x"), std::nullopt}}),
       "dialog node `s` choice text must be 1–200 characters"},
      {"empty goto", single("Hi", {{"Ok", ""}}), "dialog node `s` choice goto `` not found"},
      {"goto in other case", single("Hi", {{"Ok", "S"}}), "dialog node `s` choice goto `S` not found"},
      {"goto with a space", single("Hi", {{"Ok", " s"}}), "dialog node `s` choice goto ` s` not found"},
      {"goto to itself", single("Hi", {{"Ok", "s"}}), "ok"},
      {"empty id is a node", tree(R"({"slug":"maler","start":"","nodes":{"":{"text":"x","choices":[{"text":"y","goto":""}]}}})"), "ok"},
      {"unreachable node", tree(R"({"slug":"maler","start":"a","nodes":{"a":{"text":"x","choices":[{"text":"y"}]},)"
                                R"("b":{"text":"x","choices":[{"text":"y","goto":"b"}]}}})"),
       "ok"},
      {"capital ids first",
       tree(R"({"slug":"maler","start":"a","nodes":{"a":{"text":"","choices":[{"text":"y"}]},"B":{"text":"x","choices":[]}}})"),
       "dialog node `B` must have 1–8 choices"},
      {"choices in order, text before goto",
       tree(R"({"slug":"maler","start":"a","nodes":{"a":{"text":"x","choices":[{"text":"y","goto":"nope"},{"text":" "}]}}})"),
       "dialog node `a` choice goto `nope` not found"},
      {"text before goto in one choice",
       tree(R"({"slug":"maler","start":"a","nodes":{"a":{"text":"x","choices":[{"text":"","goto":"nope"}]}}})"),
       "dialog node `a` choice text must be 1–200 characters"},
  };
  for (const auto& c : cases) {
    // The name identifies the row, since several rows expect the same text.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.tree), c.expected);
  }
}

// Trimming serves the comparison and must not reach the tree itself.
TEST(ValidateDialogTree, ChangesNothing) {
  // Slug, node text and choice text all carry spaces at both ends, so trimming any of them in
  // place would make the trees differ.
  const DialogTree t = tree(R"({"slug":" maler ","start":"s","nodes":{"s":{"text":"  Hi  ","choices":[{"text":" Ok "}]}}})");
  const DialogTree before = t;
  EXPECT_EQ(check(t), "ok");
  EXPECT_EQ(t, before);
}

}  // namespace
}  // namespace kw::test::domain_dialog
