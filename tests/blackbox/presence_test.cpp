// The room socket on the real server: a pupil enters with a join ticket, the
// ticket never reaches the log, and a stop ends the socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace kw::test {
namespace {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST(Presence, APupilEntersWithATicketThatStaysOutOfTheLog) {
  TempDir dir;
  std::uint16_t port = free_port();
  ServerOptions o;
  o.workdir = dir.path();
  o.env = {{"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
           {"DATABASE_URL", "sqlite:" + (dir.path() / "kw.db").string()},
           {"BOOTSTRAP_ADMIN_USERNAME", "Chefin"},
           {"BOOTSTRAP_ADMIN_PASSWORD", "geheim123"},
           {"KOMPASSWERFT_LOG", "debug"},
           {"NO_COLOR", "1"}};
  o.unset = {"PROGRESS_HMAC_SECRET", "SCENES_DIR", "WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR", "SITE_DIR",
             "RUN_SEED", "CONTENT_DIR", "AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY"};
  ServerProcess server(o);
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stdout_text() << server.stderr_text();

  auto send = [&](std::string_view method, std::string_view target, HeaderList headers,
                  std::optional<std::string> body = std::nullopt) {
    if (body) headers.emplace_back("content-type", "application/json");
    auto r = http_request(port, method, target, headers, body);
    EXPECT_TRUE(r);
    return r ? *r : RawResponse{};
  };
  auto login = send("POST", "/api/auth/login", {}, R"({"username":"Chefin","password":"geheim123"})");
  ASSERT_EQ(login.status, 200) << login.body;
  HeaderList admin{{"authorization", "Bearer " + Json::parse(login.body)["token"].get<std::string>()}};
  auto group = Json::parse(send("POST", "/api/groups", admin, R"({"name":"Klasse 7b"})").body);
  auto entry = send("POST", "/api/auth/redeem", {},
                    Json{{"code", group["class_code"]}, {"nickname", "Mia"}, {"avatar_id", "c"}}.dump());
  ASSERT_EQ(entry.status, 200) << entry.body;
  HeaderList pupil{{"authorization", "Bearer " + Json::parse(entry.body)["token"].get<std::string>()}};
  auto ticket = Json::parse(send("POST", "/api/ws/ticket", pupil).body)["ticket"].get<std::string>();

  WsClient socket(port, "/ws/room/hub?ticket=" + ticket + "&nickname=Boss");
  ASSERT_EQ(socket.status(), 101u) << socket.body();
  auto own = Json::parse(socket.next_text().value_or("{}"));
  EXPECT_EQ(own["type"], "Join");
  EXPECT_EQ(own["nickname"], "Mia");
  ASSERT_TRUE(socket.send_text(R"({"type":"ChatBubble","phrase_id":"hallo"})"));
  EXPECT_EQ(Json::parse(socket.next_text().value_or("{}"))["phrase_id"], "hallo");
  EXPECT_EQ(Json::parse(send("GET", "/api/health", admin).body)["presence_players"], 1);

  server.send_signal(SIGTERM);
  EXPECT_TRUE(socket.ended_within(std::chrono::seconds(10)));
  auto exit = server.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0));
  EXPECT_EQ(server.stdout_text().find(ticket), std::string::npos);
  EXPECT_EQ(server.stderr_text().find(ticket), std::string::npos);
  EXPECT_NE(server.stdout_text().find("/ws/room/hub"), std::string::npos);  // the request was logged
}

}  // namespace
}  // namespace kw::test
