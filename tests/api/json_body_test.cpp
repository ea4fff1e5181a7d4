/*
 * Checks how JSON request bodies are read and refused. One part drives json_body directly on
 * hand-made requests and compares the status and the start of the text of the Rejection it throws.
 * The other goes through the routes: a fixture makes a group and its codes, then bodies with a NUL
 * character in one text are sent and a 422 naming the member is expected. Both work from tables of
 * cases. In the second table the targets and bodies use the group and codes made just before, so
 * those calls have to come first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api/json_body.hpp"
#include "domain/assessment.hpp"
#include "db/questionnaire_json.hpp"
#include "json/json.hpp"
#include "runtime/blocking.hpp"
#include "support/ai_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/memory_body.hpp"

namespace kw::test {

// Target type of the direct reads. Its text, number and array let the cases fail on a whole member
// such as count and on one element such as list[1].
struct ScoreBody {
  std::string name;
  int count = 0;
  std::vector<int> list;
};

}  // namespace kw::test

// The specialisation has to stand in a namespace that encloses kw::json, which is why kw::test is
// closed before it and opened again after. It must also come before the first use of json_body
// with ScoreBody. The names given here are the ones that the refusal texts show, as in duplicate
// field `name`.
template <>
struct kw::json::Record<kw::test::ScoreBody> {
  static constexpr std::string_view name = "ScoreBody";
  static constexpr auto fields = std::make_tuple(kw::json::field("name", &kw::test::ScoreBody::name),
                                                 kw::json::field("count", &kw::test::ScoreBody::count),
                                                 kw::json::field("list", &kw::test::ScoreBody::list));
};

namespace kw::test::api_json_body {
using namespace kw::api;
namespace {

TEST(JsonBody, RefusesWhatTheHandlerCannotUse) {
  struct Case {
    const char* content_type;  // nullptr: no header
    std::string body;
    unsigned status;           // 0: read
    std::string text_prefix;
  };
  const std::string ok = R"({"name":"a","count":2,"list":[1]})";
  const std::string json415 = "Expected request with `Content-Type: application/json`";
  // Rows with a wrong or absent content type carry the valid body, so that the type alone is
  // refused. A valid object followed by x fails for what trails it, and a megabyte of open
  // brackets must end in a plain 400 however deep it nests. 99999999999 is valid JSON but does not
  // fit an int, so it is a 422 and not a 400.
  const Case cases[] = {
      {"application/json", ok, 0, ""},
      {"application/json; charset=utf-8", ok, 0, ""},
      {"Application/JSON", ok, 0, ""},
      {"application/vnd.kw+json", ok, 0, ""},
      {nullptr, ok, 415, json415},
      {"text/plain", ok, 415, json415},
      {"application/jsonx", ok, 415, json415},
      {"application/xml", ok, 415, json415},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"application/json", ok + " x", 400, "Failed to parse the request body as JSON: "},
      {"application/json", std::string(1 << 20, '['), 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"name":"a","count":"2","list":[]})", 422,
       "Failed to deserialize the JSON body into the target type: count: "},
      {"application/json", R"({"name":"a","count":2,"list":[1,"x"]})", 422,
       "Failed to deserialize the JSON body into the target type: list[1]: "},
      {"application/json", R"({"name":"a","list":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `count`"},
      {"application/json", R"({"name":"a","name":"b","count":1,"list":[]})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {"application/json", R"({"name":"a","count":99999999999,"list":[]})", 422,
       "Failed to deserialize the JSON body into the target type: count: "},
      {"application/json", std::string(2000, ' ') + ok, 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    auto req = http::Request::make("POST", "/api/x");
    if (c.content_type) req.headers.add("content-type", c.content_type);
    req.body = memory_body(c.body);
    // The 413 row sends 2000 blanks and a 33-byte object against a limit of 1000. The other rows
    // get 2 MiB, so the 1 MiB of brackets reaches the parser and is not cut off for its length
    // first.
    req.body.set_limit(c.status == 413 ? 1000 : 2u << 20);
    std::string what = std::string(c.content_type ? c.content_type : "-") + " " + c.body.substr(0, 40);
    try {
      auto v = runtime::blocking::run_sync(json_body<ScoreBody>(req));
      // Reaching this line means that nothing was thrown, so a row that expects a refusal fails
      // here, its status not being 0.
      EXPECT_EQ(c.status, 0u) << what;
      EXPECT_EQ(v.name, "a");
      EXPECT_EQ(v.count, 2);
    } catch (const http::Rejection& r) {
      EXPECT_EQ(r.status(), c.status) << what;
      // rfind with position 0 tests for a common start: the parser's own words may follow the
      // prefix unchecked.
      EXPECT_EQ(r.text().rfind(c.text_prefix, 0), 0u) << what << " -> " << r.text();
    }
  }
}

// Texts that a route stores are refused with a NUL character in them, by the
// JSON reading and naming the member, the same on both backends (JSON
// columns included): never a store failure (500 and an ERROR line).
using Json = nlohmann::ordered_json;

class StoredText : public test::AiApiTest {
 protected:
  std::string create_group() {
    auto a = post_json("/api/groups", R"({"name":"7b"})", teacher);
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json()["id"].get<std::string>();
  }
  std::string individual_code(const std::string& group) {
    auto a = post_json("/api/groups/" + group + "/invite-codes", R"({"kind":"individual"})", teacher);
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json()["code"].get<std::string>();
  }
  // The class code the group was created with.
  std::string class_code(const std::string& group) {
    for (const auto& c : call("GET", "/api/groups/" + group + "/invite-codes", teacher).json())
      if (c["kind"] == "shared") return c["code"].get<std::string>();
    // ADD_FAILURE marks the test as failed but lets it run on, so the function still needs a value
    // to return.
    ADD_FAILURE() << "no class code";
    return "";
  }
};
KW_BOTH_BACKENDS(StoredText);

TEST_P(StoredText, ANulInAStoredTextIsRefusedNamingTheMember) {
  const std::string group = create_group();
  const std::string individual = individual_code(group);
  const std::string shared = class_code(group);
  // Two spellings of the same text. This one holds a real NUL and needs its length of 3, because a
  // string built from the literal alone would end after the a. The one for bodies written by hand
  // has the six characters of the JSON escape, and the NUL comes into being when the body is read.
  const std::string nul_text("a\0b", 3);
  // Starts from the bundled questionnaire and changes one text, so that a refusal can be put down
  // to that text.
  auto questionnaire = [](const std::function<void(domain::assessment::AssessmentQuestionnaire&)>& change) {
    auto q = domain::assessment::load_bundled_questionnaire();
    change(q);
    return json::write(q);
  };
  auto profession = [](const std::string& title, const std::string& description, const std::string& more = "") {
    return R"({"slug":"maler","title":")" + title + R"(","description":")" + description +
           R"(","stats":{"interest":["kreativ"],"difficulty":2})" + more + "}";
  };
  // "\u0000" stands in the body as JSON writes it; `body` builds the request.
  const std::string nul = "a\\u0000b";
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    test::HeaderList token;
    std::string body;
    // The top-level member that the refusal names, even when the text lies deeper: the badge in
    // reward.badges[0] is reported as reward, the text of items[3] as items.
    std::string member;
  };
  const Case cases[] = {
      {"nickname of an individual code", "POST", "/api/auth/redeem", {},
       R"({"code":")" + individual + R"(","nickname":")" + nul + R"("})", "nickname"},
      {"group name", "POST", "/api/groups", teacher, R"({"name":")" + nul + R"("})", "name"},
      {"invite label", "POST", "/api/groups/" + group + "/invite-codes", teacher,
       R"({"kind":"individual","label":")" + nul + R"("})", "label"},
      {"invite labels of a batch", "POST", "/api/groups/" + group + "/invite-codes/batch", teacher,
       R"({"count":2,"labels":["ok",")" + nul + R"("]})", "labels"},
      {"invite label changed", "PATCH", "/api/invite-codes/" + shared, teacher, R"({"label":")" + nul + R"("})",
       "label"},
      {"new user name", "POST", "/api/admin/users", admin,
       R"({"username":")" + nul + R"(","password":"lang genug 123","role":"teacher"})", "username"},
      {"profession title", "PUT", "/api/admin/professions/maler", admin, profession(nul, "Farbe"),
       "title"},
      {"profession description", "PUT", "/api/admin/professions/maler", admin,
       profession("Maler", nul), "description"},
      {"a text deep in the reward", "PUT", "/api/admin/professions/maler", admin,
       profession("Maler", "Farbe", R"(,"reward":{"badges":[")" + nul + "\"]}"), "reward"},
      {"a key of the reward", "PUT", "/api/admin/professions/maler", admin,
       profession("Maler", "Farbe", R"(,"reward":{")" + nul + "\":1}"), "reward"},
      {"booth avatar", "PUT", "/api/admin/professions/maler", admin,
       profession("Maler", "Farbe", R"(,"booth":{"x":1,"y":2,"z":3,"avatar_id":")" + nul + "\"}"), "booth"},
      {"questionnaire version", "PUT", "/api/admin/assessment/questionnaire", admin,
       questionnaire([&](auto& q) { q.version = nul_text; }), "version"},
      {"questionnaire title", "PUT", "/api/admin/assessment/questionnaire", admin,
       questionnaire([&](auto& q) { q.title = nul_text; }), "title"},
      {"questionnaire item", "PUT", "/api/admin/assessment/questionnaire", admin,
       questionnaire([&](auto& q) { q.items[3].text = nul_text; }), "items"},
      {"advisor key", "PUT", "/api/admin/ai/settings", admin,
       R"({"enabled":true,"provider":"openai","base_url":"","model":"m","api_key":")" + nul + R"("})", "api_key"},
      {"advisor provider", "PUT", "/api/admin/ai/settings", admin,
       R"({"enabled":true,"provider":")" + nul + R"(","base_url":"","model":"m"})", "provider"},
      {"advisor prompt", "PUT", "/api/admin/ai/settings", admin,
       R"({"enabled":true,"provider":"openai","base_url":"","model":"m","system_prompt":")" + nul + R"("})",
       "system_prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    test::HeaderList headers = c.token;
    headers.emplace_back("content-type", "application/json");
    auto a = call(c.method, c.target, headers, c.body);
    EXPECT_EQ(a.status, 422u) << a.body;
    // The text is compared up to the word line, as the position after it differs from body to
    // body.
    const std::string expected = "Failed to deserialize the JSON body into the target type: " + c.member +
                                 ": invalid value: a NUL character, expected text without NUL characters at line ";
    EXPECT_EQ(a.body.substr(0, expected.size()), expected) << a.body;
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kw::test::api_json_body
