// Texts that a route stores are refused with a NUL character in them, by the
// JSON reading and naming the member, the same on both backends (JSON
// columns included): never a store failure (500 and an ERROR line).
#include <gtest/gtest.h>

#include <functional>

#include "domain/assessment.hpp"
#include "domain/questionnaire_json.hpp"
#include "json/json.hpp"
#include "support/ai_fixture.hpp"
#include "support/log_capture.hpp"

namespace kw::api {
namespace {

using Json = nlohmann::ordered_json;

// The helpers set up a group and its codes through the API itself, so the requests under test have
// existing targets and differ from acceptable ones by the NUL. They check with EXPECT because
// ASSERT can only be used in functions returning void.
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
    // Records the failure and lets the test go on with an empty code, which then also spoils the
    // target of the case that changes a label.
    ADD_FAILURE() << "no class code";
    return "";
  }
};
KW_BOTH_BACKENDS(StoredText);

// Each case plants one NUL in a single member and expects a 422 that names the member. The name is
// that of the top-level member, however deep the text lies: a badge inside the reward reports
// "reward", and the text of a questionnaire item reports "items".
TEST_P(StoredText, ANulInAStoredTextIsRefusedNamingTheMember) {
  const std::string group = create_group();
  const std::string individual = individual_code(group);
  const std::string shared = class_code(group);
  // The length is given because construction from the bare literal would stop at the NUL and leave
  // just "a".
  const std::string nul_text("a\0b", 3);
  // Starts from the bundled questionnaire and changes one field, so the rest of the document stays
  // as shipped. The change puts a real NUL character into the object, and json::write turns it
  // into JSON.
  auto questionnaire = [](const std::function<void(domain::assessment::AssessmentQuestionnaire&)>& change) {
    auto q = domain::assessment::load_bundled_questionnaire();
    change(q);
    return json::write(q);
  };
  // Pastes its arguments into the JSON unescaped, so the escape sequence in `nul` reaches the
  // server as written. `more` lands behind the stats object and must therefore begin with a comma,
  // as in ,"reward":{...}.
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
    // Headers that identify the caller; empty for redeeming a code, which is sent without a login.
    test::HeaderList token;
    std::string body;
    std::string member;
  };
  // Keys are covered as well as values: one reward case has the NUL in the name of a member, with
  // the number 1 as its value.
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
    // Created anew for each case, so an ERROR line is reported under the case that caused it.
    test::LogCapture logs;
    // A copy, since the cases are const and the content type has to be added.
    test::HeaderList headers = c.token;
    headers.emplace_back("content-type", "application/json");
    auto a = call(c.method, c.target, headers, c.body);
    EXPECT_EQ(a.status, 422u) << a.body;
    // Ends at "at line " because the position that follows differs from body to body; only this
    // prefix is compared.
    const std::string expected = "Failed to deserialize the JSON body into the target type: " + c.member +
                                 ": invalid value: a NUL character, expected text without NUL characters at line ";
    // A body shorter than the prefix makes substr return what there is, so the comparison fails
    // with the body shown instead of throwing.
    EXPECT_EQ(a.body.substr(0, expected.size()), expected) << a.body;
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kw::api
