// The advisor's endpoints: status and admin settings, advise from its body to
// its answers, and pupils waiting on a slow service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/router.hpp"
#include "support/ai_fixture.hpp"
#include "support/fake_chat.hpp"
#include "support/in_process_server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"

namespace kw::test::api_ai {
using namespace kw::api;
namespace {

namespace ai_settings = domain::ai_settings;

constexpr const char* kNotAdmin = "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.";
constexpr const char* kPupilAdmin = "Dieser Bereich ist nur f\u00fcr angemeldete Admins.";

// Requests go through the fixture's one admin route, with the session headers left to the caller
// so that a test can ask as admin, teacher, pupil or nobody.
class AiSettingsApi : public test::AiApiTest {
 protected:
  test::Answer put(const std::string& body, const test::HeaderList& who) {
    return put_json("/api/admin/ai/settings", body, who);
  }
  test::Answer get(const test::HeaderList& who) { return call("GET", "/api/admin/ai/settings", who); }
};
KW_BOTH_BACKENDS(AiSettingsApi);

TEST_P(AiSettingsApi, ReplyIsThePublicViewWithoutTheKey) {
  // The environment holds a key here, and the reply may only report that with api_key_set. The
  // expected text is compared whole, so an added field would fail the test as well.
  environment(ai_settings::AiSettings{"openai", ai_settings::kOpenAiBaseUrl, ai_settings::kDefaultModel, "sk-env-secret", "", true});
  // No row yet: the environment's settings.
  auto a = get(admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body,
            R"({"enabled":true,"provider":"openai","base_url":"https://api.openai.com/v1","model":"gpt-4o-mini",)"
            R"("system_prompt":"","api_key_set":true})");

  // Each value is normalised differently: the provider loses its blanks and capitals, a blank base
  // URL becomes empty without being filled with the default, and temperature is dropped as
  // unknown.
  a = put(R"({"enabled":true,"provider":" OpenRouter ","base_url":" ","model":"","temperature":1})", admin);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body,
            R"({"enabled":true,"provider":"openrouter","base_url":"","model":"","system_prompt":"","api_key_set":true})");
  // The key given by the environment moves into the stored row at the first save, since a body
  // without api_key means "keep what is in force".
  EXPECT_EQ(sync(db->get_ai_settings())->api_key, "sk-env-secret");
  EXPECT_EQ(get(admin).body, a.body);
}

TEST_P(AiSettingsApi, KeyIsKeptReplacedOrClearedAndNeverShown) {
  struct Case {
    const char* name;
    std::string extra;
    std::string stored;
  };
  // The order matters, because no case resets the row. "replaced" overwrites the sk-one that four
  // cases relied on, and "cleared" shows that clear_api_key wins over a key sent in the same body.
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
    // The raw string stops before the closing brace so that the case's text can follow the last
    // field. That text brings its own leading comma.
    auto a = put(R"({"enabled":true,"provider":"openai","base_url":"","model":"m")" + c.extra + "}", admin);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.json()["api_key_set"], !c.stored.empty());
    EXPECT_EQ(sync(db->get_ai_settings())->api_key, c.stored);
    EXPECT_EQ(a.body.find("sk-"), std::string::npos);
    // The later read is searched too, because the key could be hidden in the answer to the save
    // and still appear when the row is loaded again.
    EXPECT_EQ(get(admin).body.find("sk-"), std::string::npos);
  }
}

TEST_P(AiSettingsApi, ArrayFormAndPromptKeptExactly) {
  // Five positions stand for enabled, provider, base_url, model and system_prompt. The key is left
  // out at the end, so a short array is accepted where the missing fields are optional.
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
  // This body is valid in itself, so in the three cases that use it the session is the only
  // possible reason for the refusal.
  const std::string good = R"({"enabled":true,"provider":"openai","base_url":"","model":""})";
  // The cases move from body shape (422) to session (401) to setting values (400). A body that
  // cannot be read is refused even without a session, while a blank provider is reported only to
  // an admin.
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
      // A rejection by the framework carries plain text, so there is no JSON error to compare and
      // the content type is what tells the two kinds apart.
      EXPECT_NE(a.content_type, "application/json");
    }
  }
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
  // The save succeeds, since the settings accept any provider name that is not blank, but the
  // advisor counts as off until the name is one it supports.
  ASSERT_EQ(put(R"({"enabled":true,"provider":"mistral","base_url":"","model":""})", admin).status, 200u);
  EXPECT_EQ(call("GET", "/api/ai/status", pupil).body, R"({"enabled":false})");
}

// The advise endpoint: the body and the session before the advisor's own
// checks (domain::advisor's tests hold those), its refusals as answers, the
// body reaching the service, and what never leaves the server.

constexpr const char* kKey = "sk-advise-secret-42";
constexpr const char* kNotConfigured = "KI-Beratung ist nicht konfiguriert (AI_PROVIDER/AI_API_KEY)";
constexpr const char* kLimited = "Zu viele Fragen an ZORVA. Bitte in ein paar Minuten erneut versuchen.";

// The JSON library does the quoting, so a role or content may hold quotes, newlines or umlauts
// without breaking the body.
std::string message(const std::string& role, const std::string& content) {
  return nlohmann::json{{"role", role}, {"content", content}}.dump();
}

// The messages must already be JSON text, as message() returns them. The extra fields follow the
// closed array and so must start with a comma. An empty list gives {"messages":[]}, which is well
// formed but breaks the advisor's rule.
std::string messages_body(const std::vector<std::string>& messages, const std::string& extra = "") {
  std::string out = "{\"messages\":[";
  // The parentheses are needed because + binds more tightly than ?:. Without them each element
  // after the first would add only its comma and lose the message.
  for (std::size_t i = 0; i < messages.size(); ++i) out += (i ? "," : "") + messages[i];
  return out + "]" + extra + "}";
}

// The count is in copies of s, not in bytes: 2000 copies of an umlaut are 2000 characters but 4000
// bytes in UTF-8.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each test starts with the advisor switched on and pointed at a fake chat service in the same
// process, so it can check both what the client gets and what the service was sent.
class AdviseApi : public test::AiApiTest {
 protected:
  void SetUp() override {
    AiApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the lines below would go on to use a database and state that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    configure({"openai", fake.base_url(), "m-1", kKey, "", true});
    // One scripted reply serves more than one call. ChecksRunInTheirOrder relies on that when both
    // of its successful cases expect this text.
    fake.script({FakeReply::completion("Frag mich!")});
  }

  // The row and the running advisor are changed together so that they cannot disagree. The row is
  // written first because the reload moves the settings away.
  void configure(domain::ai_settings::AiSettings s) {
    sync(db->upsert_ai_settings(s, "2026-01-01T00:00:00+00:00"));
    state.ai->reload(std::move(s));
  }

  test::Answer advise(const std::string& body, const test::HeaderList& who) {
    return post_json("/api/ai/advise", body, who);
  }

  // The messages the service received in its last request.
  nlohmann::json sent() {
    auto r = fake.requests();
    // With no request there is no last element to read. The null returned instead has size 0, so a
    // test that checks the size fails with a clear message.
    if (r.empty()) return nullptr;
    return nlohmann::json::parse(r.back().body)["messages"];
  }

  FakeChatServer fake;
};
KW_BOTH_BACKENDS(AdviseApi);

TEST_P(AdviseApi, ChecksRunInTheirOrder) {
  const std::string hi = message("user", "Hallo");
  struct Case {
    const char* name;
    std::string body;
    test::HeaderList who;
    unsigned status;
    std::string text;  // empty: the framework's plain-text rejection
  };
  // The two successful cases mark the edges: a padded role is accepted, and 2000 umlauts pass
  // although they take 4000 bytes. The array case nests three levels, [[["user","Hallo"]]]: the
  // body, its messages field and one message, with the fields left out taking their defaults.
  const Case cases[] = {
      {"malformed before the session", "{", {}, 400, ""},
      {"messages missing", "{}", pupil, 422, ""},
      {"null messages", R"({"messages":null})", pupil, 422, ""},
      {"share_profile a string", messages_body({hi}, R"(,"share_profile":"yes")"), pupil, 422, ""},
      {"booth_slug a number", messages_body({hi}, R"(,"booth_slug":3)"), pupil, 422, ""},
      {"no session", messages_body({hi}), {}, 401, "missing Authorization bearer token"},
      {"a broken message rule", messages_body({}), pupil, 400, "messages required"},
      {"padded role and 2000 characters",
       messages_body({message(" assistant ", "a"), message("user", repeat("\u00e4", 2000))}), teacher, 200, ""},
      {"array form with defaults", "[[" + std::string(R"(["user","Hallo"])") + "]]", pupil, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = advise(c.body, c.who);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, R"({"content":"Frag mich!"})");
    } else if (c.text.empty()) {
      EXPECT_NE(a.content_type, "application/json") << a.body;
    } else {
      EXPECT_EQ(a.error(), c.text);
    }
  }
  // Only the two cases that answer 200 may reach the service. The seven refusals have to end
  // before any call goes out.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_P(AdviseApi, TheAdvisorsRefusalsAnswer) {
  const std::string good = messages_body({message("user", "Hallo")});
  const domain::ai_settings::AiSettings on{"openai", fake.base_url(), "m-1", kKey, "", true};
  // The limit is counted by the presented session's token.
  const std::string used_up = pupil_session();
  // Calling the limiter directly spends the allowance without forty advise requests. Each call is
  // asserted to be allowed, so the next one, made over HTTP, is the first to be refused.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(state.auth->rate_limiter().allow_advise(std::nullopt, used_up));
  struct Case {
    const char* name;
    domain::ai_settings::AiSettings settings;
    test::HeaderList who;
    unsigned status;
    std::string text;
  };
  // A key of blanks counts as no key. The advisor's status does not look at the key, so this
  // refusal comes only when advice is asked for, and it has the same text as a switched-off
  // advisor.
  const Case cases[] = {
      {"limit used up", on, bearer(used_up), 429, kLimited},
      {"switched off", {"openai", fake.base_url(), "m-1", kKey, "", false}, pupil, 400, kNotConfigured},
      {"no key: the provider refuses", {"openai", fake.base_url(), "m-1", "  ", "", true}, pupil, 400,
       kNotConfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.settings);
    auto a = advise(good, c.who);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.text);
  }
  EXPECT_TRUE(fake.requests().empty());
  configure(on);
  // The same body and pupil succeed once the settings are good, which shows that the refusals
  // above came from the settings and not from the request.
  EXPECT_EQ(advise(good, pupil).status, 200u);
}

TEST_P(AdviseApi, ServiceFailuresAreHiddenAndTheKeyNeverShows) {
  test::LogCapture logs;
  const std::string good = messages_body({message("user", "Hallo")});
  // A service that echoes what it was sent.
  fake.script({FakeReply::status_only(401, "Unauthorized", std::string("Incorrect API key provided: ") + kKey),
               FakeReply::status_only(503, "Service Unavailable", "busy"),
               FakeReply::completion(""),
               {200, "OK", {{"Content-Type", "text/plain"}}, "nope"}});
  // The causes stand in the order of the scripted replies, one for each call. For an error status
  // only the length of the service's text is logged, because that text may repeat the key: here 28
  // characters of message and 19 of key give "length 47".
  const std::string causes[] = {
      "401 Unauthorized: length " + std::to_string(std::string_view("Incorrect API key provided: ").size() +
                                                   std::string_view(kKey).size()),
      "503 Service Unavailable: length 4", "empty completion", "the reply is not JSON"};
  for (const auto& cause : causes) {
    SCOPED_TRACE(cause);
    auto a = advise(good, pupil);
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.error(), kServerErrorText);
    EXPECT_EQ(a.body.find(kKey), std::string::npos);
    // The cause has to be found in the log, since the client gets the same general text for all
    // four failures.
    EXPECT_FALSE(logs.matching(cause).empty()) << cause;
  }
  // The key went out once per call, in the header only.
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
  }
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_P(AdviseApi, TheBodyReachesTheService) {
  const std::string profile =
      R"({"riasec":{"version":"v1","raw":{"R":10},"scores":{"R":66.7,"I":42.5},"undifferentiated":false,"type_code":"RI"}})";
  // The last role is padded on purpose: " user " has to arrive at the service as "user", while the
  // contents go out unchanged.
  const std::string conversation = "[" + message("user", "Ich mag Technik") + "," + message("assistant", "Gern.") +
                                   "," + message(" user ", "Und Pflege?") + "]";
  auto a = advise("{\"messages\":" + conversation + R"(,"share_profile":true,"profile":)" + profile +
                      R"(,"booth_slug":"kfz-mechatroniker","temperature":1})",
                  pupil);
  ASSERT_EQ(a.status, 200u) << a.body;
  auto m = sent();
  // The three messages of the conversation follow one system message that the server puts in
  // front, which makes four.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0]["role"], "system");
  std::string system = m[0]["content"];
  EXPECT_TRUE(system.starts_with("Du bist ZORVA")) << system;
  // Scores are shown as whole numbers in the prompt: 66.7 becomes 67 and 42.5 becomes 42, not 43.
  // The booth appears by its slug.
  for (const char* p : {"\n## Profil deines Gespr\u00e4chspartners\nInteressenstyp: RI\nAuspr\u00e4gungen: R 67 \u00b7 I 42\n",
                        "\nDer Jugendliche steht gerade am Messestand `kfz-mechatroniker`.\n"})
    EXPECT_NE(system.find(p), std::string::npos) << p << "\n" << system;
  // The conversation as received, roles trimmed.
  EXPECT_EQ(m[1], (nlohmann::json{{"content", "Ich mag Technik"}, {"role", "user"}}));
  EXPECT_EQ(m[2], (nlohmann::json{{"content", "Gern."}, {"role", "assistant"}}));
  EXPECT_EQ(m[3], (nlohmann::json{{"content", "Und Pflege?"}, {"role", "user"}}));
}

TEST_P(AdviseApi, AnUnreadableCatalogueIsAServerError) {
  test::LogCapture logs;
  state.db = closed();
  // The routes have to be built again after the database in the state is exchanged, so that the
  // request meets the closed one.
  rebuild_service();
  auto a = advise(messages_body({message("user", "Hallo")}), pupil);
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.error(), kServerErrorText);
  EXPECT_FALSE(logs.matching("request failed").empty());
  // The failure comes before the service is asked, so no call is spent on a question that cannot
  // be answered.
  EXPECT_TRUE(fake.requests().empty());
}

// A slow advisor service must not slow anything else: forty pupils whose
// calls hang leave health and sign-in answering.

class WaitingPupils : public test::AiApiTest {};
KW_BOTH_BACKENDS(WaitingPupils);

TEST_P(WaitingPupils, HealthAndSignInAnswerWhileFortyCallsHang) {
  // The fake is declared before the server, so it is destroyed after it. Locals go in reverse
  // order, and the server may still be calling the fake until it has stopped.
  FakeChatServer fake;
  FakeReply held = FakeReply::completion("Endlich!");
  // The flag must be set before the reply is scripted, because the braces in script({held}) copy
  // it.
  held.hold = true;
  fake.script({held});
  state.ai->reload({"openai", fake.base_url(), "m", "sk-slow", "", true});
  add_account("lehrkraft", {"teacher"}, "geheim-geheim");
  test::InProcessServer server(api::router_with_web(state, std::nullopt, std::nullopt));

  constexpr int kPupils = 40;
  std::vector<std::thread> pupils;
  // The vector has its full size before the first thread starts. Each thread writes only its own
  // element and nothing is moved, so no lock is needed.
  std::vector<int> statuses(kPupils, 0);
  for (int i = 0; i < kPupils; ++i) {
    // Each pupil gets a session of their own, because the advise limit is counted by session. The
    // token is made on the main thread, before the new thread needs it.
    std::string token = pupil_session();
    // The index and the token are copied since they change or end with each turn of the loop. The
    // rest is captured by reference and must outlive the threads, which the joins below ensure.
    pupils.emplace_back([&, i, token] {
      test::RawClient client(server.port());
      std::string body = R"({"messages":[{"role":"user","content":"Hallo"}]})";
      client.send("POST /api/ai/advise HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: "
                  "Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      // The 120 seconds are longer than the 60 the main thread may wait for all calls to arrive,
      // so an early client does not give up while later ones are still connecting. No answer is
      // recorded as -1.
      auto res = client.read_response(false, std::chrono::seconds(120));
      statuses[i] = res ? res->status : -1;
    });
  }
  // Every call has reached the service and hangs there.
  ASSERT_TRUE(fake.wait_for_requests(kPupils, std::chrono::seconds(60)));

  auto health = test::http_request(server.port(), "GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // These sign-ins run one after another while all forty calls are still held, so a server that
  // tied up a thread for each waiting pupil would have none left to answer them.
  for (int i = 0; i < 3; ++i) {
    auto login = test::http_request(server.port(), "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                                    R"({"username":"lehrkraft","password":"geheim-geheim"})");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200) << login->body;
  }

  // The release must come before the joins. Otherwise each join would wait for an answer that is
  // still held back.
  fake.release();
  for (auto& t : pupils) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
}

}  // namespace
}  // namespace kw::test::api_ai
