// Progress export: the checks in their order, the canonical text, its digest
// and the signature of the digest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/progress_submit.hpp"

namespace kw::test::domain_progress_submit {
using namespace kw::domain;
using namespace kw::domain::progress_submit;
namespace {

using progress::ProgressPayload;

// The passing baseline that the table alters one case at a time. exported_at stays unset, so it is
// written as null. The pinned digest and signature below are computed from exactly these values,
// so changing one here breaks them too.
ProgressPayload valid() {
  ProgressPayload p;
  p.schema_version = 1;
  p.anonymous_id = "a1";
  p.completed_career_worlds = {"w1"};
  p.visited_professions = {"p-1", "p-2"};
  return p;
}

// The message submit refuses with, or "" when it passes.
std::string refusal(ProgressPayload p, std::optional<std::string> secret = std::nullopt) {
  // Only a ProgressError counts as a refusal. Another exception type leaves this function and
  // fails the running test instead of being mistaken for an expected message.
  try {
    submit(std::move(p), secret);
    return "";
  } catch (const ProgressError& e) {
    return e.message();
  }
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ProgressSubmit, ChecksInOrderFirstFailureDecides) {
  struct Case {
    const char* name;
    std::function<void(ProgressPayload&)> change;
    std::string expected;
  };
  // Limits are tested on both sides, such as 2000 entries passing and 2001 failing. Rows with two
  // faults fix the order of the checks: 81 capital letters are both too long and badly spelled,
  // and the length is reported; "W" among the worlds is reported before "-" among the professions.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"version 2 beats a blank id", [](auto& p) { p.schema_version = 2; p.anonymous_id = " "; },
       "unsupported schema_version 2"},
      {"version 0", [](auto& p) { p.schema_version = 0; }, "unsupported schema_version 0"},
      {"id of spaces", [](auto& p) { p.anonymous_id = "   "; }, "anonymous_id is required"},
      {"id of a no-break space and a tab", [](auto& p) { p.anonymous_id = "\u00a0\t"; }, "anonymous_id is required"},
      {"64 two-byte characters", [](auto& p) { p.anonymous_id = repeat("\u00e4", 64); }, ""},
      {"65 characters", [](auto& p) { p.anonymous_id = repeat("\u00e4", 65); }, "anonymous_id too long"},
      {"spaces count toward the length", [](auto& p) { p.anonymous_id = " " + repeat("x", 64); },
       "anonymous_id too long"},
      {"2000 entries", [](auto& p) { p.visited_professions.assign(2000, "p"); }, ""},
      {"2001 worlds", [](auto& p) { p.completed_career_worlds.assign(2001, "w"); }, "too many progress entries"},
      {"2001 professions", [](auto& p) { p.visited_professions.assign(2001, "p"); }, "too many progress entries"},
      {"list size before exported_at",
       [](auto& p) { p.visited_professions.assign(2001, "p"); p.exported_at = repeat("x", 41); },
       "too many progress entries"},
      {"empty exported_at", [](auto& p) { p.exported_at = ""; }, ""},
      {"40 characters exported_at", [](auto& p) { p.exported_at = repeat("\u00fc", 40); }, ""},
      {"41 characters exported_at", [](auto& p) { p.exported_at = repeat("x", 41); }, "exported_at too long"},
      {"trailing and double hyphens", [](auto& p) { p.visited_professions = {"a-", "a--b", "9"}; }, ""},
      {"empty entry", [](auto& p) { p.visited_professions = {""}; }, "invalid slug: "},
      {"leading hyphen", [](auto& p) { p.visited_professions = {"-a"}; }, "invalid slug: -a"},
      {"uppercase", [](auto& p) { p.visited_professions = {"Koch"}; }, "invalid slug: Koch"},
      {"non-ASCII letter", [](auto& p) { p.visited_professions = {"b\u00e4cker"}; }, "invalid slug: b\u00e4cker"},
      {"80 characters", [](auto& p) { p.visited_professions = {repeat("a", 80)}; }, ""},
      {"81 characters, bad ones too", [](auto& p) { p.visited_professions = {repeat("A", 81)}; }, "slug too long"},
      {"worlds before professions",
       [](auto& p) { p.completed_career_worlds = {"ok", "W"}; p.visited_professions = {"-"}; }, "invalid slug: W"},
  };
  // The payload is rebuilt for each case, so a change made by one row cannot leak into the next.
  for (const auto& c : cases) {
    ProgressPayload p = valid();
    c.change(p);
    EXPECT_EQ(refusal(std::move(p)), c.expected) << c.name;
  }
}

TEST(ProgressSubmit, DigestAndSignatureOfTheExample) {
  // The text is compared byte for byte: field order, no white space, and an unset exported_at
  // written as null rather than left out. The digest is taken over this text, so a difference in
  // any of these would also change the digest.
  EXPECT_EQ(canonical_text(valid()),
            R"({"schema_version":1,"anonymous_id":"a1","completed_career_worlds":["w1"],)"
            R"("visited_professions":["p-1","p-2"],"exported_at":null})");

  auto plain = submit(valid(), std::nullopt);
  EXPECT_EQ(plain.digest, "2044193da2aee7afb82d43741bd468dd90acb32e6b7a5c43294b85bcd02a9dad");
  EXPECT_FALSE(plain.signature);
  EXPECT_FALSE(plain.signed_at);
  // The answer carries the payload in the same field order as the canonical text, and writes the
  // absent signature and signed_at as null instead of dropping the keys.
  EXPECT_EQ(json::write(plain),
            R"({"payload":{"schema_version":1,"anonymous_id":"a1","completed_career_worlds":["w1"],)"
            R"("visited_professions":["p-1","p-2"],"exported_at":null},)"
            R"("digest":"2044193da2aee7afb82d43741bd468dd90acb32e6b7a5c43294b85bcd02a9dad",)"
            R"("signature":null,"signed_at":null})");

  // An empty secret signs nothing, like none.
  EXPECT_FALSE(submit(valid(), std::string()).signature);

  // Signing twice shows that the signature depends on the digest and the secret alone. It is
  // compared with a fixed literal, which could not match if the time of signing went into it. The
  // digest equals the unsigned one, so the secret does not affect it.
  auto first = submit(valid(), std::string("test-secret"));
  auto second = submit(valid(), std::string("test-secret"));
  EXPECT_EQ(first.digest, plain.digest);
  EXPECT_EQ(first.signature, "f62a8350c04902a9859bd53561a1e992263dd9dfe963d40f1ff976d18e3e2c4c");
  EXPECT_EQ(second.signature, first.signature);
  ASSERT_TRUE(first.signed_at);
  // The pattern must match the whole string. It accepts no fraction or one of 3, 6 or 9 digits, so
  // the clock's precision does not matter, but it insists on the offset +00:00 and would refuse a
  // trailing Z.
  EXPECT_THAT(*first.signed_at,
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
                                      R"((\.([0-9]{3}|[0-9]{6}|[0-9]{9}))?\+00:00)"));
}

TEST(ProgressSubmit, CanonicalTextDependsOnValuesNotOnTheBody) {
  // Keys in another order, white space, escapes the canonical text does not use.
  auto p = json::read<ProgressPayload>(
      "{ \"exported_at\" : \"2024\",\n \"visited_professions\": [],\t\"completed_career_worlds\": [],"
      " \"anonymous_id\": \" \\u0071\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u001F\\u007f\\u00e4\\ud83d\\ude00 \","
      " \"schema_version\": 1, \"extra\": {\"x\": [1]} }");
  EXPECT_EQ(canonical_text(p),
            "{\"schema_version\":1,\"anonymous_id\":\" q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"
            "\u00e4\U0001F600 \",\"completed_career_worlds\":[],\"visited_professions\":[],\"exported_at\":\"2024\"}");
  EXPECT_EQ(submit(p, std::nullopt).digest, "04a410a78984872343783d0c42af7d8f73caf59ae6ddc1ad50f1a78f6f88d0a3");
  // The answer keeps the id untrimmed.
  EXPECT_EQ(submit(p, std::nullopt).payload, p);
}

TEST(ProgressSubmit, ReaderRefusesWhatTwoParsersCouldReadApart) {
  // In order: a repeated key, a lone surrogate, a fraction, a string and a negative number as the
  // version, and an array with four elements instead of five.
  const char* bodies[] = {
      R"({"schema_version":1,"anonymous_id":"a","anonymous_id":"b","completed_career_worlds":[],"visited_professions":[]})",
      R"({"schema_version":1,"anonymous_id":"\ud800","completed_career_worlds":[],"visited_professions":[]})",
      R"({"schema_version":1.0,"anonymous_id":"a","completed_career_worlds":[],"visited_professions":[]})",
      R"({"schema_version":"1","anonymous_id":"a","completed_career_worlds":[],"visited_professions":[]})",
      R"({"schema_version":-1,"anonymous_id":"a","completed_career_worlds":[],"visited_professions":[]})",
      R"([1,"a",[],[]])",
  };
  for (const char* body : bodies) EXPECT_ANY_THROW(json::read<ProgressPayload>(body)) << body;
  // The positional form is accepted once the fifth element, exported_at, is there, even as null.
  // This shows that the array above fails for its length and not for being an array.
  EXPECT_EQ(json::read<ProgressPayload>(R"([1,"a",[],[],null])").anonymous_id, "a");
}

}  // namespace
}  // namespace kw::test::domain_progress_submit
