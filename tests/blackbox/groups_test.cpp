// Groups and pupil entry as a client sees them on the real server: a
// teacher's group with its class code, a pupil entering with it, and the
// pupil's session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>

#include "support/admin_server.hpp"

namespace kw::test {
namespace {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Walks one class through the API in order, each step using what the last one returned: the admin
// creates a group, its class code buys a pupil a token, and the token opens the pupil's session.
// The invite code's count is read afterwards, and a clean stop ends the test.
TEST(Groups, AClassEntersWithItsClassCode) {
  AdminServer server;
  auto send = [&](std::string_view method, std::string_view target, HeaderList headers = {},
                  std::optional<std::string> body = std::nullopt) { return server.send(method, target, headers, body); };
  const HeaderList admin = server.admin();

  auto group = send("POST", "/api/groups", admin, R"({"name":"Klasse 7b"})");
  ASSERT_EQ(group.status, 200) << group.body;
  auto g = Json::parse(group.body);
  std::string code = g["class_code"];

  auto entry = send("POST", "/api/auth/redeem", {}, Json{{"code", code}, {"nickname", "Mia"}, {"avatar_id", "c"}}.dump());
  ASSERT_EQ(entry.status, 200) << entry.body;
  auto e = Json::parse(entry.body);
  EXPECT_EQ(e["group_id"], g["id"]);
  HeaderList pupil{{"authorization", "Bearer " + e["token"].get<std::string>()}};

  auto me = send("GET", "/api/auth/me", pupil);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Json::parse(me.body)["kind"], "student");
  EXPECT_EQ(Json::parse(me.body)["group_id"], g["id"]);
  // The token was just accepted for the pupil's own session, so this 401 is about the kind of
  // account, not a bad token.
  EXPECT_EQ(send("GET", "/api/groups", pupil).status, 401);

  auto codes = Json::parse(send("GET", "/api/groups/" + g["id"].get<std::string>() + "/invite-codes", admin).body);
  ASSERT_EQ(codes.size(), 1u);
  // Creating the group made one code, and only the redemption counts as a use; the pupil's later
  // requests with the token add nothing.
  EXPECT_EQ(codes[0]["use_count"], 1);

  server.process->send_signal(SIGTERM);
  auto exit = server.process->wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0));
}

}  // namespace
}  // namespace kw::test
