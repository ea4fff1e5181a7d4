// The advisor on the real server: settings seeded from the environment once,
// kept over a restart, shown without the key, and one advise call reaching
// the service; the key shows in no output of the process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>

#include "support/fake_chat.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {
namespace {

using Json = nlohmann::ordered_json;
// Runs the server against a fake chat service and checks how the advisor settings move from the
// environment into the stored row and on into requests. A test starts the server, stops it, and
// starts it again in the same directory with other variables. Output is compared only after a
// stop, by its text and by the order of its lines. The service keys serve as search strings that
// must not turn up in that output.
constexpr const char* kKey = "sk-blackbox-secret-7";

class Advisor : public ::testing::Test {
 protected:
  TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<ServerProcess> server;
  // Lives as long as the fixture and not just one server run, so its base URL stays the same
  // across restarts and can be compared with the stored one.
  FakeChatServer fake;

  // The admin account and NO_COLOR overwrite whatever the test passes, because admin_token() signs
  // in with exactly these credentials. Each call takes a new port and replaces the previous server
  // object.
  void start(std::map<std::string, std::string> env) {
    ServerOptions o;
    o.workdir = dir.path();
    o.env = std::move(env);
    o.env["NO_COLOR"] = "1";
    o.env["BOOTSTRAP_ADMIN_USERNAME"] = "chefin";
    o.env["BOOTSTRAP_ADMIN_PASSWORD"] = "geheim123";
    port = free_port();
    o.env["BIND_ADDR"] = "127.0.0.1:" + std::to_string(port);
    // The proxy variables are on the list because an inherited proxy could divert the advisor's
    // call away from the fake service on this machine.
    o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "SCENES_DIR", "WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR",
               "SITE_DIR", "RUN_SEED", "CONTENT_DIR", "AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY",
               "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
               "NO_PROXY"};
    for (const auto& [k, v] : o.env) std::erase(o.unset, k);
    // Set after the loop above, so the name has to be taken off the unset list separately.
    o.env["RUN_SEED"] = "0";
    std::erase(o.unset, "RUN_SEED");
    server = std::make_unique<ServerProcess>(o);
    ASSERT_TRUE(server->wait_for_log("listening")) << server->stdout_text() << server->stderr_text();
  }

  // Returns after waiting for the exit, so that output read afterwards covers the shutdown as
  // well.
  void stop() {
    server->send_signal(SIGTERM);
    server->wait_exit();
  }

  void TearDown() override {
    if (server && server->running()) stop();
  }

  // The result is empty if no response came, so callers check it before reading the body.
  std::optional<RawResponse> send(std::string_view method, std::string_view target, const std::string& token,
                                  std::optional<std::string> body = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> h{{"authorization", "Bearer " + token}};
    if (body) h.emplace_back("content-type", "application/json");
    return http_request(port, method, target, h, body);
  }

  // Gives an empty string if the sign-in fails; the caller has to check for that.
  std::string admin_token() {
    auto r = http_request(port, "POST", "/api/auth/login", {{"content-type", "application/json"}},
                          R"({"username":"chefin","password":"geheim123"})");
    return r && r->status == 200 ? Json::parse(r->body)["token"].get<std::string>() : "";
  }
};

TEST_F(Advisor, SeededOnceKeptOverARestartAndNeverShowingTheKey) {
  // The provider is passed as OpenAI and comes back below as openai, so it is normalised before it
  // is shown.
  start({{"AI_PROVIDER", "OpenAI"}, {"AI_BASE_URL", fake.base_url()}, {"AI_MODEL", "m-bb"}, {"AI_API_KEY", kKey}});
  EXPECT_TRUE(server->wait_for_log("seeded ai_settings from environment"));
  auto token = admin_token();
  ASSERT_FALSE(token.empty());

  auto settings = send("GET", "/api/admin/ai/settings", token);
  ASSERT_TRUE(settings);
  // The whole body is compared, so an added field would fail the test. The key appears only as the
  // flag api_key_set.
  EXPECT_EQ(settings->body, R"({"enabled":true,"provider":"openai","base_url":")" + fake.base_url() +
                                R"(","model":"m-bb","system_prompt":"","api_key_set":true})");
  auto status = send("GET", "/api/ai/status", token);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"enabled":true})");
  // The reply has to be queued before the advise call that uses it up.
  fake.script({FakeReply::completion("Schau dir [mechatroniker] an.")});
  auto advice = send("POST", "/api/ai/advise", token, R"({"messages":[{"role":"user","content":"Hallo"}]})");
  ASSERT_TRUE(advice);
  EXPECT_EQ(advice->status, 200) << advice->body;
  EXPECT_EQ(advice->body, R"({"content":"Schau dir [mechatroniker] an."})");
  // Exactly one request shows that reading the settings and the status did not contact the
  // service. The assertion also protects the index access that follows.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/v1/chat/completions");
  EXPECT_EQ(fake.requests()[0].header("Authorization"), std::string("Bearer ") + kKey);
  stop();
  // Copied now, because the next start replaces the server object and its captured output with it.
  std::string first_run = server->stdout_text() + server->stderr_text();

  // A second start with another environment keeps the stored row.
  start({{"AI_PROVIDER", "noop"}});
  token = admin_token();
  settings = send("GET", "/api/admin/ai/settings", token);
  ASSERT_TRUE(settings);
  // The environment now says noop, yet the provider from the first run is still in force.
  EXPECT_NE(settings->body.find(R"("provider":"openai")"), std::string::npos) << settings->body;
  status = send("GET", "/api/ai/status", token);
  EXPECT_EQ(status->body, R"({"enabled":true})");
  stop();
  std::string second_run = server->stdout_text() + server->stderr_text();
  EXPECT_EQ(second_run.find("seeded ai_settings"), std::string::npos);

  // Its place in the start-up: after the questionnaire, before the content.
  auto questionnaire = first_run.find("seeded assessment_questionnaire");
  auto advisor = first_run.find("seeded ai_settings from environment");
  auto content = first_run.find("skipping content seed");
  ASSERT_NE(questionnaire, std::string::npos);
  ASSERT_NE(content, std::string::npos);
  // The advisor position needs no check of its own: if its line were missing, find would return
  // npos, the largest value, and the next comparison would fail.
  EXPECT_LT(questionnaire, advisor);
  EXPECT_LT(advisor, content);

  EXPECT_EQ(first_run.find(kKey), std::string::npos);
  EXPECT_EQ(second_run.find(kKey), std::string::npos);
}

TEST_F(Advisor, ARestartNamesTheVariablesTheStoredRowOverrides) {
  const std::string other_key = "sk-blackbox-other-8";
  const std::string kOverride = "stored advisor settings override the environment";
  // Reads whichever server is current at the time of the call, so each use covers only the latest
  // start.
  auto overrides = [&] {
    std::vector<std::string> out;
    for (const auto& line : server->stdout_lines())
      if (line.find(kOverride) != std::string::npos) out.push_back(line);
    return out;
  };
  // This start seeds the row from the same variables, so nothing can differ yet and no override
  // line is expected.
  start({{"AI_PROVIDER", "openai"}, {"AI_BASE_URL", fake.base_url()}, {"AI_MODEL", "m-1"}, {"AI_API_KEY", kKey}});
  stop();
  EXPECT_TRUE(overrides().empty());

  // The provider and the base URL are as stored; the model and the key are not.
  start({{"AI_PROVIDER", "openai"}, {"AI_BASE_URL", fake.base_url()}, {"AI_MODEL", "m-2"},
         {"AI_API_KEY", other_key}});
  stop();
  auto lines = overrides();
  ASSERT_EQ(lines.size(), 1u) << server->stdout_text();
  // Only the variables whose values differ are listed, by name and without their values.
  // AI_PROVIDER and AI_BASE_URL were passed again unchanged and therefore do not appear.
  EXPECT_TRUE(lines[0].ends_with(" INFO kompasswerft::startup: " + kOverride + " variables=AI_MODEL,AI_API_KEY"))
      << lines[0];
  const std::string output = server->stdout_text() + server->stderr_text();
  EXPECT_EQ(output.find(kKey), std::string::npos);
  EXPECT_EQ(output.find(other_key), std::string::npos);

  // Unset variables override nothing.
  start({});
  stop();
  EXPECT_TRUE(overrides().empty()) << server->stdout_text();
}

}  // namespace
}  // namespace kw::test
