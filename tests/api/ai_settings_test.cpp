// The advisor's status and the admin settings endpoints.
#include <gtest/gtest.h>

#include "api/ai_fixture.hpp"

namespace kw::api::ai {
namespace {

using test::sync;
namespace ais = domain::ai_settings;

constexpr const char* kNotAdmin = "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.";
constexpr const char* kPupilAdmin = "Dieser Bereich ist nur f\u00fcr angemeldete Admins.";

// Both helpers go to the same admin route. The caller passes the headers, so each test chooses
// whose session asks, or none at all.
class AiSettingsApi : public test::AiApiTest {
 protected:
  test::Answer put(const std::string& body, const test::HeaderList& who) {
    return put_json("/api/admin/ai/settings", body, who);
  }
  test::Answer get(const test::HeaderList& who) { return call("GET", "/api/admin/ai/settings", who); }
};
KW_BOTH_BACKENDS(AiSettingsApi);

TEST_P(AiSettingsApi, ReplyIsThePublicViewWithoutTheKey) {
  environment(ais::AiSettings{"openai", ais::kOpenAiBaseUrl, ais::kDefaultModel, "sk-env-secret", "", true});
  // No row yet: the environment's settings.
  auto a = get(admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body,
            R"({"enabled":true,"provider":"openai","base_url":"https://api.openai.com/v1","model":"gpt-4o-mini",)"
            R"("system_prompt":"","api_key_set":true})");

  // The provider is trimmed and lowercased, so " OpenRouter " becomes "openrouter". The blank base
  // URL is trimmed to an empty string and stays empty in the reply, and the unknown field
  // temperature is ignored.
  a = put(R"({"enabled":true,"provider":" OpenRouter ","base_url":" ","model":"","temperature":1})", admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body,
            R"({"enabled":true,"provider":"openrouter","base_url":"","model":"","system_prompt":"","api_key_set":true})");
  // The body named no key, so the first save has to carry the environment's key into the new row.
  // Otherwise saving any other setting would lose it.
  EXPECT_EQ(sync(db->get_ai_settings())->api_key, "sk-env-secret");
  EXPECT_EQ(get(admin).body, a.body);
}

TEST_P(AiSettingsApi, KeyIsKeptReplacedOrClearedAndNeverShown) {
  struct Case {
    const char* name;
    std::string extra;
    std::string stored;
  };
  // The cases share one database and depend on their order: each starts from the key the case
  // before it left. The three "keeps" cases expect sk-one only because the first case stored it,
  // trimmed.
  const Case cases[] = {
      {"first key", R"(,"api_key":" sk-one ")", "sk-one"},
      {"absent keeps", "", "sk-one"},
      {"null keeps", R"(,"api_key":null)", "sk-one"},
      {"blank keeps", R"(,"api_key":"   ")", "sk-one"},
      {"replaced", R"(,"api_key":"sk-two")", "sk-two"},
      {"cleared", R"(,"api_key":"sk-three","clear_api_key":true)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra text is spliced in just before the closing brace, so it must be empty or begin
    // with a comma.
    auto a = put(R"({"enabled":true,"provider":"openai","base_url":"","model":"m")" + c.extra + "}", admin);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.json()["api_key_set"], !c.stored.empty());
    EXPECT_EQ(sync(db->get_ai_settings())->api_key, c.stored);
    // All the test keys begin with "sk-", so this one search catches the old key, the new one and
    // the key sent together with clear_api_key.
    EXPECT_EQ(a.body.find("sk-"), std::string::npos);
    EXPECT_EQ(get(admin).body.find("sk-"), std::string::npos);
  }
}

TEST_P(AiSettingsApi, ArrayFormAndPromptKeptExactly) {
  // The array form gives the fields by position: enabled, provider, base_url, model,
  // system_prompt. The prompt keeps its outer blanks and newlines, unlike the provider, which is
  // trimmed.
  auto a = put(R"([false,"ollama","http://127.0.0.1:11434/v1","llama3","\n Sei kurz. \n"])", admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.json()["system_prompt"], "\n Sei kurz. \n");
  EXPECT_EQ(a.json()["enabled"], false);
}

TEST_P(AiSettingsApi, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::string body;
    test::HeaderList who;
    unsigned status;
    std::string text;  // the JSON error text; empty for framework rejections
  };
  const std::string good = R"({"enabled":true,"provider":"openai","base_url":"","model":""})";
  // Where a case breaks two rules, the expected status shows which is checked first. The first
  // case has neither a model nor a session and gets 422, not 401, so the body is read before the
  // guard.
  const Case cases[] = {
      {"malformed body before the guard", R"({"enabled":true,"provider":"openai","base_url":""})", {}, 422, ""},
      {"wrong type", R"({"enabled":"yes","provider":"openai","base_url":"","model":""})", admin, 422, ""},
      {"no session", good, {}, 401, "missing Authorization bearer token"},
      {"pupil", good, pupil, 401, kPupilAdmin},
      {"teacher", good, teacher, 401, kNotAdmin},
      {"blank provider", R"({"enabled":true,"provider":"  ","base_url":"","model":""})", admin, 400,
       "provider required"},
      {"base URL with a query", R"({"enabled":true,"provider":"openai","base_url":"https://x/v1?a=b","model":""})",
       admin, 400, "base_url must be empty or an absolute http or https URL without user info, query or fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = put(c.body, c.who);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.text.empty()) {
      EXPECT_EQ(a.error(), c.text);
    } else {
      EXPECT_NE(a.content_type, "application/json");
    }
  }
  // No refused request may leave a row behind, including those an admin sent.
  EXPECT_FALSE(sync(db->get_ai_settings()));
  EXPECT_EQ(get(teacher).status, 401u);
  EXPECT_EQ(get(teacher).error(), kNotAdmin);
}

TEST_P(AiSettingsApi, StatusFollowsTheHub) {
  EXPECT_EQ(call("GET", "/api/ai/status").status, 401u);
  auto a = call("GET", "/api/ai/status", pupil);
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"enabled":false})");
  // A supported provider switched on counts even without a key.
  ASSERT_EQ(put(R"({"enabled":true,"provider":"openai","base_url":"","model":""})", admin).status, 200u);
  EXPECT_EQ(call("GET", "/api/ai/status", pupil).body, R"({"enabled":true})");
  EXPECT_EQ(call("GET", "/api/ai/status", teacher).body, R"({"enabled":true})");
  // A provider name the hub does not support is still saved with 200. Only the status shows the
  // difference: it goes back to false although enabled is true.
  ASSERT_EQ(put(R"({"enabled":true,"provider":"mistral","base_url":"","model":""})", admin).status, 200u);
  EXPECT_EQ(call("GET", "/api/ai/status", pupil).body, R"({"enabled":false})");
}

}  // namespace
}  // namespace kw::api::ai
