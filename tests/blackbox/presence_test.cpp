// The room socket on the real server: a pupil enters with a join ticket, the
// ticket never reaches the log, and a stop ends the socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

#include "support/admin_server.hpp"
#include "support/ws_client.hpp"

namespace kw::test {
namespace {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST(Presence, APupilEntersWithATicketThatStaysOutOfTheLog) {
  AdminServer server(AdminServer::Env{{"KOMPASSWERFT_LOG", "debug"}});
  const std::uint16_t port = server.port;
  auto send = [&](std::string_view method, std::string_view target, HeaderList headers = {},
                  std::optional<std::string> body = std::nullopt) { return server.send(method, target, headers, body); };
  const HeaderList admin = server.admin();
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

  server.process->send_signal(SIGTERM);
  EXPECT_TRUE(socket.ended_within(std::chrono::seconds(10)));
  auto exit = server.process->wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0));
  EXPECT_EQ(server.process->stdout_text().find(ticket), std::string::npos);
  EXPECT_EQ(server.process->stderr_text().find(ticket), std::string::npos);
  EXPECT_NE(server.process->stdout_text().find("/ws/room/hub"), std::string::npos);  // the request was logged
}

// Room sockets count in the connection budget and have a cap of their own
// below it: a full house answers a further upgrade with 503 and keeps
// answering the API; a socket that ends gives its place back.
TEST(Presence, RoomSocketsBeyondTheirShareOfTheConnectionsAreRefusedWith503) {
  // Six of them for room sockets, all from one address.
  AdminServer server(AdminServer::Env{{"MAX_CONNECTIONS", "8"}, {"MAX_CONNECTIONS_PER_ADDRESS", "8"}});
  const std::uint16_t port = server.port;
  auto send = [&](std::string_view method, std::string_view target, HeaderList headers = {},
                  std::optional<std::string> body = std::nullopt) { return server.send(method, target, headers, body); };
  const HeaderList admin = server.admin();
  auto group = Json::parse(send("POST", "/api/groups", admin, R"({"name":"Klasse 7b"})").body);
  auto pupil = [&](int i) {
    auto entry = send("POST", "/api/auth/redeem", {},
                      Json{{"code", group["class_code"]}, {"nickname", "Kind" + std::to_string(i)}, {"avatar_id", "c"}}
                          .dump());
    EXPECT_EQ(entry.status, 200) << entry.body;
    return WsClient::Headers{{"authorization", "Bearer " + Json::parse(entry.body)["token"].get<std::string>()}};
  };
  std::vector<WsClient::Headers> pupils;
  for (int i = 0; i < 8; ++i) pupils.push_back(pupil(i));

  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < 6; ++i) {
    sockets.push_back(std::make_unique<WsClient>(port, "/ws/room/hub", pupils[i]));
    ASSERT_EQ(sockets.back()->status(), 101u) << i << sockets.back()->body();
  }
  RawClient refused(port);
  auto busy = refused.request("GET", "/ws/room/hub",
                              {pupils[6][0], {"upgrade", "websocket"}, {"connection", "Upgrade"},
                               {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"sec-websocket-version", "13"}});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("retry-after"), "1");
  EXPECT_TRUE(refused.wait_closed());  // the refused connection is given back
  // The refused pupil was never admitted: the room holds the six.
  auto health = send("GET", "/api/health", admin);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(Json::parse(health.body)["presence_players"], 6);

  sockets.front()->close();
  sockets.erase(sockets.begin());
  // The place comes back once the ended socket's task is through. Until
  // then a try is refused, or closed at once while the connections are at
  // their cap; each try is gone before the next.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_ptr<WsClient> again;
  while (true) {
    again.reset();
    again = std::make_unique<WsClient>(port, "/ws/room/hub", pupils[7]);
    if (again->status() == 101u || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again->status(), 101u) << again->body() << server.process->stdout_text();
}

}  // namespace
}  // namespace kw::test
