/*
 * Pins down how JSON text turns into typed records and back, down to the exact wording and column
 * of error messages. Plain structs come first, then the specialisations that tie their members to
 * JSON keys, and last the tests that read, write and convert them. Text goes straight into a
 * record through `read`, or first into a free value that `from_value` turns into one; both follow
 * the same field tables. The tests share no state, but the tables are part of what they check:
 * changing a field's order, name or option changes the expected results.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"

// Records shaped like the system's request bodies and stored records.
namespace kw::test {

// `role` is the one member that may be left out: the other two have no default in the field table,
// and their absence is an error.
struct Login {
  std::string username;
  std::string password;
  std::optional<std::string> role;
};

enum class Tag { technik, kreativ, sozial };

// The narrow `difficulty` gives the range checks something to hit: 255 is the largest value that
// fits, and 256 is refused.
struct Stats {
  std::vector<Tag> interest;
  std::uint8_t difficulty = 0;
};

// The initialisers here are what a reader sees for keys that are absent, so `{}` gives position 0,
// 0 and avatar "a".
struct Booth {
  float x = 0;
  float y = 0;
  std::string avatar_id = "a";
  std::optional<std::string> logo_hash;
};

// `go` is read from the key "goto", which cannot be a member name because it is a C++ keyword.
struct Choice {
  std::string text;
  std::optional<std::string> go;
};

struct Node {
  std::string text;
  std::vector<Choice> choices;
};

// Being a map, `nodes` takes any keys, and those keys show up in error paths, as in
// `dialog.nodes.a.choices[0]`.
struct Tree {
  std::string start;
  std::map<std::string, Node> nodes;
};

struct Entry {
  std::string slug;
  Stats stats;
  std::optional<nlohmann::json> reward;
  std::optional<Booth> booth;
  std::optional<Tree> dialog;
};

// `dimension` holds a single code point, so its JSON form is a string of exactly one character;
// both "" and "RI" are refused.
struct Item {
  std::string id;
  char32_t dimension = 0;
  std::int32_t weight = 0;
};

// One member for each number type under test, so that limits and signs can be checked one at a
// time.
struct Flags {
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
};

// Whole numbers read from a free value, with messages of their own.
struct WholeNumbers {
  static constexpr std::string_view expected = "a map";
  template <class Src>
  static void read(Src& src, std::map<std::string, std::int32_t>& out) {
    // The kind is looked at before anything is consumed, so an array in this place is reported as
    // a sequence where a map was expected.
    if (src.peek() != kw::json::Kind::object) src.invalid_type("a map");
    nlohmann::json v;
    src.value(v);
    for (const auto& [key, x] : v.items()) {
      if (!x.is_number()) throw kw::json::DataError("'" + key + "' must be a number");
      out[key] = x.template get<std::int32_t>();
    }
  }
  // Only reading is special; both ways of writing hand the map to the general functions.
  static void write(std::string& out, const std::map<std::string, std::int32_t>& v) { kw::json::write_to(out, v); }
  static nlohmann::json to_value(const std::map<std::string, std::int32_t>& v) { return kw::json::to_value(v); }
};

struct Answers {
  std::map<std::string, std::int32_t> answers;
  std::optional<std::string> version;
};

struct Closed {
  std::string only;
};

// A type with a codec of its own: four upper-case letters in a string.
struct Code {
  std::string letters;
};

struct Coded {
  std::vector<Code> codes;
  std::optional<Code> spare;
};

// A body whose members go to database columns, but for one.
struct Kept {
  std::string name;
  std::string note;  // never stored
  std::optional<nlohmann::json> extra;
  std::optional<Tree> dialog;
  std::vector<std::string> labels;
};

}  // namespace kw::test

// This has to be declared before anything reads or writes a Code, or the primary template would be
// picked instead.
template <>
struct kw::json::Codec<kw::test::Code> {
  static constexpr std::string_view expected = "a code";
  template <class Src>
  static void read(Src& src, kw::test::Code& out) {
    // `expected` ends every message about this type, so 7 gives `invalid type: integer 7, expected
    // a code` with the number in backquotes.
    if (src.peek() != Kind::string) src.invalid_type(expected);
    src.string(out.letters);
    // The length is counted in bytes after the string has been decoded. "ABCD" passes, while "AB"
    // becomes an invalid value rather than an invalid type, since its kind was right.
    if (out.letters.size() != 4) src.fail(detail::invalid_value(detail::unexpected_string(out.letters), expected));
  }
  static void write(std::string& out, const kw::test::Code& v) { write_to(out, v.letters); }
  static nlohmann::json to_value(const kw::test::Code& v) { return v.letters; }
};

// The order in this tuple is also the order of the array form: `["u","p"]` sets the user name,
// then the password. The name and the number of fields go into messages such as `expected struct
// Login with 3 elements`.
template <>
struct kw::json::Record<kw::test::Login> {
  static constexpr std::string_view name = "Login";
  static constexpr auto fields = std::make_tuple(field("username", &kw::test::Login::username),
                                                 field("password", &kw::test::Login::password),
                                                 field("role", &kw::test::Login::role).or_default());
};

// These texts are matched with case, so "Technik" is unknown, and the error lists them in the
// order given here.
template <>
struct kw::json::Enum<kw::test::Tag> {
  static constexpr std::string_view name = "Tag";
  static constexpr std::array<std::pair<kw::test::Tag, std::string_view>, 3> values{
      {{kw::test::Tag::technik, "technik"}, {kw::test::Tag::kreativ, "kreativ"}, {kw::test::Tag::sozial, "sozial"}}};
};

template <>
struct kw::json::Record<kw::test::Stats> {
  static constexpr std::string_view name = "Stats";
  static constexpr auto fields =
      std::make_tuple(field("interest", &kw::test::Stats::interest), field("difficulty", &kw::test::Stats::difficulty));
};

// With a default on every field, an empty object or a short array such as `[1.5]` is still a whole
// Booth.
template <>
struct kw::json::Record<kw::test::Booth> {
  static constexpr std::string_view name = "Booth";
  static constexpr auto fields = std::make_tuple(
      field("x", &kw::test::Booth::x).or_default(), field("y", &kw::test::Booth::y).or_default(),
      field("avatar_id", &kw::test::Booth::avatar_id).or_default(),
      field("logo_hash", &kw::test::Booth::logo_hash).or_default().omit_if_absent());
};

// "goto" may be null but has no default here, so the array form needs both elements: `["c",null]`
// reads and `["c"]` does not.
template <>
struct kw::json::Record<kw::test::Choice> {
  static constexpr std::string_view name = "Choice";
  static constexpr auto fields =
      std::make_tuple(field("text", &kw::test::Choice::text), field("goto", &kw::test::Choice::go));
};

template <>
struct kw::json::Record<kw::test::Node> {
  static constexpr std::string_view name = "Node";
  static constexpr auto fields =
      std::make_tuple(field("text", &kw::test::Node::text), field("choices", &kw::test::Node::choices));
};

template <>
struct kw::json::Record<kw::test::Tree> {
  static constexpr std::string_view name = "Tree";
  static constexpr auto fields =
      std::make_tuple(field("start", &kw::test::Tree::start), field("nodes", &kw::test::Tree::nodes));
};

// `stored()` marks the members whose text must be free of NUL characters. "note" goes without it,
// and that is why a NUL passes there and nowhere else in this record.
template <>
struct kw::json::Record<kw::test::Kept> {
  static constexpr std::string_view name = "Kept";
  static constexpr auto fields = std::make_tuple(
      field("name", &kw::test::Kept::name).stored(), field("note", &kw::test::Kept::note).or_default(),
      field("extra", &kw::test::Kept::extra).or_default().stored(),
      field("dialog", &kw::test::Kept::dialog).or_default().stored(),
      field("labels", &kw::test::Kept::labels).or_default().stored());
};

// The three fields with defaults stand last, which lets the array form stop after "stats". A
// required field placed behind them would break that.
template <>
struct kw::json::Record<kw::test::Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::make_tuple(
      field("slug", &kw::test::Entry::slug), field("stats", &kw::test::Entry::stats),
      field("reward", &kw::test::Entry::reward).or_default(), field("booth", &kw::test::Entry::booth).or_default(),
      field("dialog", &kw::test::Entry::dialog).or_default().omit_if_absent());
};

template <>
struct kw::json::Record<kw::test::Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::make_tuple(field("id", &kw::test::Item::id),
                                                 field("dimension", &kw::test::Item::dimension),
                                                 field("weight", &kw::test::Item::weight));
};

// The defaults let each test name just the one member it is about.
template <>
struct kw::json::Record<kw::test::Flags> {
  static constexpr std::string_view name = "Flags";
  static constexpr auto fields = std::make_tuple(
      field("i8", &kw::test::Flags::i8).or_default(), field("u16", &kw::test::Flags::u16).or_default(),
      field("i64", &kw::test::Flags::i64).or_default(), field("u64", &kw::test::Flags::u64).or_default(),
      field("f64", &kw::test::Flags::f64).or_default());
};

// `with` swaps in WholeNumbers for this one member, while other maps keep the general reader.
template <>
struct kw::json::Record<kw::test::Answers> {
  static constexpr std::string_view name = "Answers";
  static constexpr auto fields = std::make_tuple(
      field("answers", &kw::test::Answers::answers).with<kw::test::WholeNumbers>(),
      field("version", &kw::test::Answers::version));
};

// `omit_if_absent` acts on writing: a `spare` that was read as null is left out of the output
// instead of being written as null.
template <>
struct kw::json::Record<kw::test::Coded> {
  static constexpr std::string_view name = "Coded";
  static constexpr auto fields =
      std::make_tuple(field("codes", &kw::test::Coded::codes),
                      field("spare", &kw::test::Coded::spare).omit_if_absent());
};

// Turning the array form off makes `["x"]` fail at column 0, before its bracket is consumed,
// although its one element would fit.
template <>
struct kw::json::Record<kw::test::Closed> {
  static constexpr std::string_view name = "Closed";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(field("only", &kw::test::Closed::only));
};

namespace kw::test {
using namespace kw::json;
namespace {

// "ok", or the error's kind and message.
template <class T>
std::string outcome(std::string_view text) {
  // The prefix keeps the two error types apart in the expected strings. An exception of another
  // type passes through and fails the calling test.
  try {
    (void)read<T>(text);
    return "ok";
  } catch (const SyntaxError& e) {
    return "syntax: " + e.message();
  } catch (const DataError& e) {
    return "data: " + e.message();
  }
}

// Columns count from 1 and name the last character consumed. In `{"username":5,...` the 5 is
// character 13, so the error says 13; a `[` in its place is only peeked at, so the error says 12.
// A missing field is noticed at the closing brace.
TEST(JsonRead, RefusesRecordsThatDoNotFit) {
  struct Case {
    // Every `outcome<T>` has this same signature, so one table can hold cases for different record
    // types.
    std::string (*read)(std::string_view);
    std::string text;
    std::string expected;
  };
  const std::string tags = "expected one of `technik`, `kreativ`, `sozial`";
  // Numbers fail in two ways: 256 is a whole number out of range for u8, an invalid value, while
  // 2.5, 3.0 and -0 count as floating point, an invalid type. 9223372036854775808 still fits 64
  // unsigned bits and is out of range for i64, but 18446744073709551616 fits no integer and turns
  // into a float. Broken syntax wins over a wrong type met earlier: `"password":5` with no closing
  // brace reports the end of input, not the integer.
  const Case cases[] = {
      {outcome<Login>, R"({"password":"secret"})", "data: missing field `username` at line 1 column 21"},
      {outcome<Login>, R"({"username":"a"})", "data: missing field `password` at line 1 column 16"},
      {outcome<Login>, R"({"username":5,"password":"p"})",
       "data: username: invalid type: integer `5`, expected a string at line 1 column 13"},
      {outcome<Login>, R"({"username":null,"password":"p"})",
       "data: username: invalid type: null, expected a string at line 1 column 16"},
      {outcome<Login>, R"({"username":["x"],"password":"p"})",
       "data: username: invalid type: sequence, expected a string at line 1 column 12"},
      {outcome<Login>, R"({"username":"a","username":"a","password":"p"})",
       "data: duplicate field `username` at line 1 column 26"},
      {outcome<Login>, R"({"username":"a","password":"p","role":true})",
       "data: role: invalid type: boolean `true`, expected a string at line 1 column 42"},
      {outcome<Login>, R"("admin")", "data: invalid type: string \"admin\", expected struct Login at line 1 column 7"},
      {outcome<Login>, "null", "data: invalid type: null, expected struct Login at line 1 column 4"},
      {outcome<Login>, "[]", "data: invalid length 0, expected struct Login with 3 elements at line 1 column 2"},
      {outcome<Login>, R"(["a"])", "data: invalid length 1, expected struct Login with 3 elements at line 1 column 5"},
      {outcome<Login>, R"(["a",5])", "data: [1]: invalid type: integer `5`, expected a string at line 1 column 6"},
      {outcome<Login>, R"(["a","b","c","d"])", "syntax: trailing characters at line 1 column 14"},
      {outcome<Login>, R"({"username":"a","password":"p"} x)", "syntax: trailing characters at line 1 column 33"},
      {outcome<Login>, R"({"username":"a","password":5)", "syntax: EOF while parsing an object at line 1 column 28"},
      {outcome<Closed>, R"(["x"])", "data: invalid type: sequence, expected struct Closed at line 1 column 0"},
      {outcome<Entry>, R"({"slug":"s","stats":{"interest":["technik","Technik"],"difficulty":1}})",
       "data: stats.interest[1]: unknown variant `Technik`, " + tags + " at line 1 column 52"},
      {outcome<Entry>, R"({"slug":"s","stats":{"interest":[3],"difficulty":1}})",
       "data: stats.interest[0]: invalid type: integer `3`, expected enum Tag at line 1 column 34"},
      {outcome<Entry>, R"({"slug":"s","stats":{"interest":[{"nope":null}],"difficulty":1}})",
       "data: stats.interest[0]: unknown variant `nope`, " + tags + " at line 1 column 40"},
      {outcome<Entry>, R"({"slug":"s","stats":{"interest":[],"difficulty":256}})",
       "data: stats.difficulty: invalid value: integer `256`, expected u8 at line 1 column 51"},
      {outcome<Entry>, R"({"slug":"s","stats":{"interest":[],"difficulty":-1}})",
       "data: stats.difficulty: invalid value: integer `-1`, expected u8 at line 1 column 50"},
      {outcome<Entry>, R"({"slug":"s","stats":{"interest":[],"difficulty":2.5}})",
       "data: stats.difficulty: invalid type: floating point `2.5`, expected u8 at line 1 column 51"},
      {outcome<Entry>, R"({"slug":"s","stats":{"interest":[],"difficulty":3.0}})",
       "data: stats.difficulty: invalid type: floating point `3.0`, expected u8 at line 1 column 51"},
      {outcome<Entry>, R"({"slug":"s","stats":{"interest":[]}})",
       "data: stats: missing field `difficulty` at line 1 column 35"},
      {outcome<Entry>, R"({"slug":"s","stats":7})",
       "data: stats: invalid type: integer `7`, expected struct Stats at line 1 column 21"},
      {outcome<Entry>, R"({"slug":"s","stats":{"interest":[],"difficulty":1},"booth":{"x":null}})",
       "data: booth.x: invalid type: null, expected f32 at line 1 column 68"},
      {outcome<Entry>,
       R"({"slug":"s","stats":[[],1],"dialog":{"start":"a","nodes":{"a":{"text":"t","choices":[{"text":"c","goto":1}]}}}})",
       "data: dialog.nodes.a.choices[0].goto: invalid type: integer `1`, expected a string at line 1 column 105"},
      {outcome<Entry>,
       R"({"slug":"s","stats":[[],1],"dialog":{"start":"a","nodes":{"a":{"text":"t","choices":[{}]}}}})",
       "data: dialog.nodes.a.choices[0]: missing field `text` at line 1 column 87"},
      {outcome<Entry>, R"({"slug":"s","stats":[[],1],"dialog":{"start":"a","nodes":{"a":["t",[["c"]]]}}})",
       "data: dialog.nodes.a[1][0]: invalid length 1, expected struct Choice with 2 elements at line 1 column 73"},
      {outcome<Item>, R"({"id":"i","dimension":"RI","weight":1})",
       "data: dimension: invalid value: string \"RI\", expected a character at line 1 column 26"},
      {outcome<Item>, R"({"id":"i","dimension":"","weight":1})",
       "data: dimension: invalid value: string \"\", expected a character at line 1 column 24"},
      {outcome<Item>, R"({"id":"i","dimension":"R","weight":2147483648})",
       "data: weight: invalid value: integer `2147483648`, expected i32 at line 1 column 45"},
      {outcome<Item>, R"([{"id":"a\n\"b"}])",
       "data: [0]: invalid type: map, expected a string at line 1 column 1"},
      {outcome<Item>, R"({"id":"a\n\"b\u0001","dimension":1})",
       "data: dimension: invalid type: integer `1`, expected a character at line 1 column 34"},
      {outcome<std::vector<Item>>, R"([{"id":"x","dimension":"R","weight":1},{"id":"y","dimension":"RR","weight":1}])",
       "data: [1].dimension: invalid value: string \"RR\", expected a character at line 1 column 65"},
      {outcome<Flags>, R"({"i8":-129})", "data: i8: invalid value: integer `-129`, expected i8 at line 1 column 10"},
      {outcome<Flags>, R"({"u16":-0})", "data: u16: invalid type: floating point `-0.0`, expected u16 at line 1 column 9"},
      {outcome<Flags>, R"({"u64":18446744073709551616})",
       "data: u64: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 27"},
      {outcome<Flags>, R"({"i64":9223372036854775808})",
       "data: i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {outcome<Flags>, R"({"i64":1e2})", "data: i64: invalid type: floating point `100.0`, expected i64 at line 1 column 10"},
      {outcome<Flags>, R"({"f64":"1"})", "data: f64: invalid type: string \"1\", expected f64 at line 1 column 10"},
      {outcome<Answers>, R"({"answers":{"a":"x"}})", "data: answers: 'a' must be a number at line 1 column 21"},
      {outcome<Answers>, R"({"answers":{"a":"x"},"version":null})",
       "data: answers: 'a' must be a number at line 1 column 20"},
      {outcome<Answers>, R"([{"a":true} , "v"])", "data: [0]: 'a' must be a number at line 1 column 14"},
      {outcome<Answers>, R"({"answers":[]})", "data: answers: invalid type: sequence, expected a map at line 1 column 11"},
  };
  // The loop goes on after a mismatch, so the text is printed to show which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(JsonRead, ReadsRequiredOptionalAndDefaultMembers) {
  // Unknown keys are skipped whatever they hold. The strings inside them contain quotes and
  // closing brackets, so a skip that counted brackets without following strings would stop too
  // early.
  const auto login = read<Login>(
      R"({"extra":{"deep":[1,{"x":"\"]}\\","y":-1.5e3}]},"e2":"\"}","password":"p","username":"u","role":null})");
  EXPECT_EQ(login.username, "u");
  EXPECT_EQ(login.password, "p");
  EXPECT_FALSE(login.role);

  const auto entry = read<Entry>(
      R"({"slug":"s","stats":{"interest":["sozial","sozial",{"technik":null}],"difficulty":0,"x":1},)"
      R"("booth":{"avatar_id":"c","z":9},"reward":{"b":1,"a":[1.5,"x"],"b":2}})");
  // A variant may also be written as an object with one key and null, as `{"technik":null}` is
  // here, and repeated entries are kept.
  EXPECT_EQ(entry.stats.interest, (std::vector<Tag>{Tag::sozial, Tag::sozial, Tag::technik}));
  ASSERT_TRUE(entry.booth);
  EXPECT_EQ(entry.booth->avatar_id, "c");
  EXPECT_EQ(entry.booth->x, 0.0f);
  EXPECT_FALSE(entry.booth->logo_hash);
  ASSERT_TRUE(entry.reward);
  EXPECT_EQ(dump(*entry.reward), R"({"a":[1.5,"x"],"b":2})");  // a free value keeps the later key
  EXPECT_FALSE(entry.dialog);

  // An empty object gives a Booth filled with defaults, whereas null, two checks further on, gives
  // no Booth at all.
  const auto empty_booth = read<Entry>(R"({"slug":"s","stats":[[],1],"booth":{}})");
  ASSERT_TRUE(empty_booth.booth);
  EXPECT_EQ(empty_booth.booth->avatar_id, "a");
  EXPECT_FALSE(read<Entry>(R"({"slug":"s","stats":[[],1],"booth":null,"reward":null})").booth);

  const auto tree = read<Tree>(
      R"({"start":"z","nodes":{"z":{"text":"1","choices":[]},"a":{"text":"2","choices":[{"text":"c","goto":null}]},)"
      R"("z":{"text":"3","choices":[["c","a"]]}}})");
  ASSERT_EQ(tree.nodes.size(), 2u);
  EXPECT_EQ(tree.nodes.at("z").text, "3");  // a repeated map key keeps the later node
  // Only the later "z" has a choice, so this access also shows that the earlier node was replaced.
  // That choice is in array form.
  EXPECT_EQ(tree.nodes.at("z").choices.at(0).go, "a");
  EXPECT_FALSE(tree.nodes.at("a").choices.at(0).go);

  const auto item = read<Item>(R"({"id":"\u00e4\ud83d\ude00","dimension":"\u00dc","weight":-2147483648})");
  EXPECT_EQ(item.id, "\xc3\xa4\xf0\x9f\x98\x80");
  // This letter takes two bytes in UTF-8 and still counts as one character, so the limit is on
  // code points.
  EXPECT_EQ(item.dimension, U'\u00dc');
  EXPECT_EQ(item.weight, -2147483648);
}

TEST(JsonRead, ArrayFormFollowsDeclarationOrder) {
  const auto login = read<Login>(R"(["u","p"])");
  EXPECT_EQ(login.username, "u");
  EXPECT_FALSE(login.role);
  EXPECT_EQ(read<Login>(R"(["u","p","admin"])").role, "admin");

  // Optional members may be left off at the end only where they have a default.
  const auto entry = read<Entry>(R"(["s",{"interest":[],"difficulty":2}])");
  EXPECT_EQ(entry.stats.difficulty, 2);
  EXPECT_EQ(outcome<Choice>(R"(["c"])"), "data: invalid length 1, expected struct Choice with 2 elements at line 1 column 5");
  EXPECT_FALSE(read<Choice>(R"(["c",null])").go);

  // The one element goes to `x`, the first declared field; the rest keep their initialisers.
  const auto booth = read<Booth>("[1.5]");
  EXPECT_EQ(booth.x, 1.5f);
  EXPECT_EQ(booth.avatar_id, "a");
}

TEST(JsonRead, TypesWithCodecsReadAndWrite) {
  const auto coded = read<Coded>(R"({"codes":["ABCD","WXYZ"],"spare":null})");
  ASSERT_EQ(coded.codes.size(), 2u);
  EXPECT_EQ(coded.codes[1].letters, "WXYZ");
  EXPECT_EQ(write(coded), R"({"codes":["ABCD","WXYZ"]})");
  // The same codec has to work behind a free value too, where its `to_value` is used instead of
  // `write`.
  EXPECT_EQ(dump(to_value(read<Coded>(R"([["ABCD"],"QQQQ"])"))), R"({"codes":["ABCD"],"spare":"QQQQ"})");
  EXPECT_EQ(outcome<Coded>(R"({"codes":["ABCD","AB"]})"),
            "data: codes[1]: invalid value: string \"AB\", expected a code at line 1 column 21");
  EXPECT_EQ(outcome<Coded>(R"({"codes":[7]})"), "data: codes[0]: invalid type: integer `7`, expected a code at line 1 column 11");
}

TEST(JsonRead, NumbersConvertLikeTheReader) {
  // Each integer sits exactly on a limit of its type, so a range check that is off by one would
  // refuse it.
  const auto flags = read<Flags>(R"({"i8":-128,"u16":65535,"i64":-9223372036854775808,"u64":18446744073709551615,"f64":-0})");
  EXPECT_EQ(flags.i8, -128);
  EXPECT_EQ(flags.u16, 65535);
  EXPECT_EQ(flags.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(flags.u64, std::numeric_limits<std::uint64_t>::max());
  // Comparing with 0.0 would not do, because -0.0 equals it; only the sign bit shows that the
  // minus survived.
  EXPECT_TRUE(std::signbit(flags.f64));

  // Floats take the nearest 32-bit value of the double; beyond range they are infinite.
  const auto booth = read<Booth>(R"({"x":0.1,"y":1e300})");
  EXPECT_EQ(booth.x, 0.1f);
  EXPECT_TRUE(std::isinf(booth.y));
  // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one, 16777216.
  EXPECT_EQ(read<Booth>(R"({"x":16777217})").x, 16777216.0f);
  // Too small for a double, the number becomes zero and is not an error.
  EXPECT_EQ(read<Flags>(R"({"f64":1e-400})").f64, 0.0);
}

TEST(JsonRead, StoredFormsCarryNoPath) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string text;
    std::string expected;
  };
  // Reading stored text reports a line and column but no member path, unlike `read`.
  const auto text_reason = [](std::string_view text) -> std::string {
    try {
      (void)from_text<Entry>(text);
    } catch (const DataError& e) {
      return e.message();
    }
    return "ok";
  };
  EXPECT_EQ(text_reason(R"({"slug":"s","stats":{"interest":[1]}})"),
            "invalid type: integer `1`, expected enum Tag at line 1 column 34");

  // A parsed value no longer knows its text, so these messages end without a position.
  const auto value_reason = [](const nlohmann::json& v) -> std::string {
    try {
      (void)from_value<Entry>(v);
    } catch (const DataError& e) {
      return e.message();
    }
    return "ok";
  };
  EXPECT_EQ(value_reason(nlohmann::json::parse(R"({"slug":"s","stats":{"interest":[],"difficulty":300}})")),
            "invalid value: integer `300`, expected u8");
  EXPECT_EQ(value_reason(nlohmann::json::parse(R"({"slug":"s"})")), "missing field `stats`");
  // Six elements are one more than Entry has fields, and the wording differs from that for too
  // few.
  EXPECT_EQ(value_reason(nlohmann::json::parse(R"(["s",[[],1],null,null,null,1])")),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(value_reason(nlohmann::json::parse(R"(["s"])")),
            "invalid length 1, expected struct Entry with 5 elements");
  EXPECT_EQ(value_reason(nlohmann::json::parse(R"({"slug":"s","stats":[[],-1.5]})")),
            "invalid type: floating point `-1.5`, expected u8");

  // A stored document read from its text fails as its value does.
  const auto document_reason = [](std::string_view text) -> std::string {
    try {
      (void)from_document<Entry>(text);
    } catch (const DataError& e) {
      return e.message();
    }
    return "ok";
  };
  // Both ways are compared with each other, not with fixed strings. The last text is valid and has
  // spaces, so there both must say "ok".
  for (const char* text : {R"({"slug":"s","stats":{"interest":[],"difficulty":300}})", R"({"slug":"s"})",
                           R"(["s",[[],1],null,null,null,1])", R"(["s"])", R"({"slug":"s","stats":[[],-1.5]})",
                           R"({"slug":"s","stats":{"interest":["x"]}})", R"({"slug": "s", "stats": [[], 2]})"})
    EXPECT_EQ(document_reason(text), value_reason(nlohmann::json::parse(text))) << text;

  // The error is copied out so that it can be checked after the handler; if nothing were thrown,
  // "x" would remain and the message check would fail.
  DataError nested("x");
  try {
    (void)from_value<Entry>(nlohmann::json::parse(R"({"slug":"s","stats":{"interest":["x"]}})"));
  } catch (const DataError& e) {
    nested = e;
  }
  // The path is still carried by the error, though the message leaves it out here.
  EXPECT_EQ(nested.path(), "stats.interest[0]");
  EXPECT_EQ(nested.message(), "unknown variant `x`, expected one of `technik`, `kreativ`, `sozial`");

  // The result of `parse_value` is accepted as well, with its members in another order than
  // declared.
  const auto ordered = parse_value(R"({"slug":"s","stats":{"difficulty":4,"interest":["kreativ"]}})");
  EXPECT_EQ(from_value<Entry>(ordered).stats.difficulty, 4);
}

TEST(JsonRead, StoredMembersRefuseANulInAnyTextInside) {
  const std::string nul = "invalid value: a NUL character, expected text without NUL characters at line 1 column ";
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the message
  };
  // The path stops at the stored member, and the column is where that member's value ends. In the
  // "labels" case the bad string ends at 35, but the error says 36, the closing bracket. Map keys
  // count as text too.
  const Case cases[] = {
      {R"({"name":"a","note":"x\u0000y","extra":{"k":["v"]},"labels":["p"]})", "ok"},
      {R"({"name":"a\u0000"})", "name: " + nul + "17"},
      {R"({"name":"a","labels":["ok","\u0000"]})", "labels: " + nul + "36"},
      {R"({"name":"a","extra":{"k":[1,"\u0000"]}})", "extra: " + nul + "38"},
      {R"({"name":"a","extra":{"k\u0000":1}})", "extra: " + nul + "33"},
      {R"({"name":"a","dialog":{"start":"s","nodes":{"s":{"text":"\u0000","choices":[]}}}})",
       "dialog: " + nul + "79"},
      {R"({"name":"a","dialog":{"start":"s","nodes":{"s\u0000":{"text":"t","choices":[]}}}})",
       "dialog: " + nul + "80"},
      {R"(["a\u0000"])", "[0]: " + nul + "10"},
  };
  for (const auto& c : cases) {
    std::string got = "ok";
    try {
      (void)read<Kept>(c.text);
    } catch (const DataError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(JsonRead, DynamicValuesRefuseRepeatedKeysAndKeepOrder) {
  const auto v = parse_value(R"({"z":1,"a":{"y":[true,null,-0,-5,1.25,"\u00e9"],"b":18446744073709551615}})");
  // The minus zero comes back as -0.0, the largest unsigned value stays exact, and the escaped
  // letter is written as itself.
  EXPECT_EQ(dump(v), R"({"z":1,"a":{"y":[true,null,-0.0,-5,1.25,"é"],"b":18446744073709551615}})");

  const auto refused = [](std::string_view text) -> std::string {
    try {
      (void)parse_value(text);
    } catch (const DataError& e) {
      return e.message();
    } catch (const SyntaxError& e) {
      return "syntax: " + e.message();
    }
    return "ok";
  };
  EXPECT_EQ(refused(R"({"x":1,"x":2})"), "duplicate field `x` at line 1 column 10");
  // The path leads to the object holding the repeated key, and the key itself is named in the
  // message.
  EXPECT_EQ(refused(R"([0,{"a":{"k":1,"k":1}}])"), "[1].a: duplicate field `k` at line 1 column 18");
  EXPECT_EQ(refused(R"({"x":1,})"), "syntax: trailing comma at line 1 column 8");

  // Large objects stay linear and still find a repeated key.
  std::string big = "{";
  // Each round leaves a trailing comma, so the text is completed below by one more member and a
  // brace.
  for (int i = 0; i < 5000; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_EQ(parse_value(big + "\"end\":0}").size(), 5001u);
  // The repeated key `"k17"` is five characters long with its quotes, and the error points at its
  // end.
  EXPECT_EQ(refused(big + "\"k17\":0}"), "duplicate field `k17` at line 1 column " + std::to_string(big.size() + 5));
}

TEST(JsonRead, DeepFreeValuesUpToTheLimit) {
  // The surrounding object and these 126 arrays make 127 levels, the deepest that is accepted.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const auto entry = read<Entry>(R"({"slug":"s","stats":[[],1],"reward":)" + deep + "}");
  ASSERT_TRUE(entry.reward);
  EXPECT_EQ(dump(*entry.reward), deep);
  // One array more makes 128 levels. The prefix up to and including that array is 37 characters,
  // so the last of the 126 brackets, the one refused, is at column 163.
  EXPECT_EQ(outcome<Entry>(R"({"slug":"s","stats":[[],1],"reward":[)" + deep + "]}"),
            "syntax: recursion limit exceeded at line 1 column 163");
  // A million brackets must end at the 128th, so depth of input cannot exhaust the stack. The
  // depth error also comes before the complaint that a string was expected.
  EXPECT_EQ(outcome<Login>(std::string(1 << 20, '[')), "syntax: recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace kw::test
