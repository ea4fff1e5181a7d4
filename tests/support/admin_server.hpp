#pragma once
// The server binary on a scratch SQLite database with a bootstrapped admin,
// for black-box tests that walk a school's flow over HTTP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {

struct AdminServer {
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  using Env = std::map<std::string, std::string>;
  static constexpr const char* kAdmin = "Chefin";
  static constexpr const char* kPassword = "geheim123";

  TempDir dir;
  std::uint16_t port = free_port();
  std::unique_ptr<ServerProcess> process;

  // `env` comes on top of the defaults (and may replace them).
  explicit AdminServer(const Env& env = {}) {
    ServerOptions o;
    o.workdir = dir.path();
    o.env = {{"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
             {"DATABASE_URL", "sqlite:" + (dir.path() / "kw.db").string()},
             {"BOOTSTRAP_ADMIN_USERNAME", kAdmin},
             {"BOOTSTRAP_ADMIN_PASSWORD", kPassword},
             {"NO_COLOR", "1"}};
    for (const auto& [name, value] : env) o.env[name] = value;
    o.unset = {"PROGRESS_HMAC_SECRET", "SCENES_DIR", "WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR", "SITE_DIR",
               "RUN_SEED", "CONTENT_DIR", "AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY"};
    // A developer's own limits never reach a test that does not set them.
    for (const char* name :
         {"TRUSTED_PROXIES", "RATE_LIMIT_MAX_KEYS", "MAX_CONNECTIONS", "MAX_CONNECTIONS_PER_ADDRESS", "DB_TIMEOUT_SECS"})
      if (!o.env.contains(name)) o.unset.push_back(name);
    process = std::make_unique<ServerProcess>(o);
    if (!process->wait_for_log("listening")) ADD_FAILURE() << process->stdout_text() << process->stderr_text();
  }

  // One request on a fresh connection; a JSON body gets its content type.
  RawResponse send(std::string_view method, std::string_view target, HeaderList headers = {},
                   std::optional<std::string> body = std::nullopt) const {
    if (body) headers.emplace_back("content-type", "application/json");
    auto r = http_request(port, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : RawResponse{};
  }

  // The bearer header of a fresh admin session.
  HeaderList admin() const {
    auto login = send("POST", "/api/auth/login", {},
                      nlohmann::json{{"username", kAdmin}, {"password", kPassword}}.dump());
    EXPECT_EQ(login.status, 200) << login.body;
    return bearer_of(login);
  }

  static HeaderList bearer_of(const RawResponse& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    const std::string token = body.is_object() && body.contains("token") ? body["token"].get<std::string>() : "";
    return {{"authorization", "Bearer " + token}};
  }
};

}  // namespace kw::test
