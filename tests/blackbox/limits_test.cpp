// The rate limits as a client sees them on the real server: who counts as a
// client with and without a trusted proxy, and floods of one family of
// limits against small tables (RATE_LIMIT_MAX_KEYS).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "support/admin_server.hpp"

namespace kw::test {
namespace {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kTooMany = "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.";

class Limits : public ::testing::Test {
 protected:
  std::unique_ptr<AdminServer> server;
  std::uint16_t port = 0;
  std::unique_ptr<RawClient> client;

  void start(const AdminServer::Env& env) {
    server = std::make_unique<AdminServer>(env);
    port = server->port;
    client = std::make_unique<RawClient>(port);
  }

  // On one kept-alive connection, as a flooding client sends.
  RawResponse send(std::string_view method, std::string_view target, HeaderList headers,
                   std::optional<std::string> body = std::nullopt) {
    if (body) headers.emplace_back("content-type", "application/json");
    auto r = client->request(method, target, headers, body);
    EXPECT_TRUE(r) << target;
    return r ? *r : RawResponse{};
  }
  int redeem(const std::string& code, HeaderList headers = {}) {
    return send("POST", "/api/auth/redeem", std::move(headers),
                Json{{"code", code}, {"nickname", "Mia"}, {"avatar_id", "c"}}.dump())
        .status;
  }
  static std::string error_of(const RawResponse& r) { return Json::parse(r.body).value("error", ""); }
  static HeaderList from(const std::string& address) { return {{"x-forwarded-for", address}}; }
  static std::string code(int i) { return "RATE" + std::to_string(1000 + i); }

  int lines_with(std::string_view text) {
    int n = 0;
    for (const auto& line : server->process->stdout_lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

// A client that writes a fresh forwarding header on every guess is still one
// client: without TRUSTED_PROXIES its own address is counted, and the
// operator is told once why the headers are ignored.
TEST_F(Limits, WithoutTrustedProxiesTheConnectionsAddressIsTheClient) {
  start({});
  for (int i = 0; i < 90; ++i) {
    HeaderList forged{{i % 2 ? "x-real-ip" : "x-forwarded-for", "203.0.113." + std::to_string(i)}};
    ASSERT_EQ(redeem(code(i), forged), 404) << i;
  }
  auto refused = send("POST", "/api/auth/redeem", {}, R"({"code":"RATE9999","nickname":"Mia"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_of(refused), kTooMany);
  EXPECT_EQ(redeem(code(1), from("198.51.100.1")), 429);

  const char* warning = "kompasswerft::api::auth: forwarding header ignored: TRUSTED_PROXIES is unset peer=127.0.0.1";
  ASSERT_TRUE(server->process->wait_for_log(warning));
  EXPECT_EQ(lines_with("forwarding header ignored"), 1);
}

// Behind a trusted proxy the forwarded address is the client, as before;
// a text that is no address counts as the proxy's own request. The start
// names the trusted networks as they are read.
TEST_F(Limits, BehindATrustedProxyTheForwardedAddressIsTheClient) {
  start({{"TRUSTED_PROXIES", "10.9.0.0/16, 127.0.0.1, ::ffff:192.0.2.0/120"}});
  EXPECT_TRUE(server->process->wait_for_log(
      "INFO kompasswerft::startup: trusted proxies networks=10.9.0.0/16,127.0.0.1,192.0.2.0/24"));
  for (int i = 0; i < 90; ++i) ASSERT_EQ(redeem(code(i), from("198.51.100.7")), 404) << i;
  EXPECT_EQ(redeem(code(90), from("10.0.0.1, 198.51.100.7")), 429);
  EXPECT_EQ(redeem(code(90), {{"x-real-ip", "198.51.100.8"}}), 404);

  // One IPv6 /64 is one client.
  for (int i = 0; i < 90; ++i) ASSERT_EQ(redeem(code(i), from("2001:db8:1:2::" + std::to_string(i + 1))), 404) << i;
  EXPECT_EQ(redeem(code(90), from("2001:db8:1:2:ffff::1")), 429);
  EXPECT_EQ(redeem(code(90), from("2001:db8:1:3::1")), 404);

  // A forwarded text that is no address leaves the proxy's own address.
  for (int i = 0; i < 90; ++i) ASSERT_EQ(redeem(code(i), from("unknown")), 404) << i;
  EXPECT_EQ(redeem(code(90)), 429);
  EXPECT_EQ(lines_with("forwarding header ignored"), 0);
}

// The flood that used to lock everyone out: fresh forwarded addresses (of
// networks of their own), each spending its redeem budget. Nineteen of them fill the redeem table with
// held keys but for one place, too few for a newcomer's two keys, so the
// redeem table refuses newcomers; sign-in and join tickets keep tables of
// their own.
TEST_F(Limits, AFullRedeemTableRefusesNoOtherFamily) {
  start({{"TRUSTED_PROXIES", "127.0.0.1"}, {"RATE_LIMIT_MAX_KEYS", "20"}});
  int n = 0;
  for (int a = 0; a < 19; ++a) {
    for (int i = 0; i < 90; ++i) ASSERT_EQ(redeem(code(n++), from("198.51." + std::to_string(a) + ".1")), 404);
    ASSERT_EQ(redeem(code(n++), from("198.51." + std::to_string(a) + ".1")), 429);
  }
  EXPECT_EQ(redeem(code(n++), from("192.0.2.50")), 429) << "the redeem table is full of held keys";

  auto login = send("POST", "/api/auth/login", from("192.0.2.50"), R"({"username":"Chefin","password":"geheim123"})");
  ASSERT_EQ(login.status, 200) << login.body;
  HeaderList admin = from("192.0.2.50");
  admin.emplace_back("authorization", "Bearer " + Json::parse(login.body)["token"].get<std::string>());
  auto ticket = send("POST", "/api/ws/ticket", admin);
  EXPECT_EQ(ticket.status, 200) << ticket.body;
}

// A refused code costs the address nothing, so a code at its limit cannot
// be used to spend a client's budget.
TEST_F(Limits, ARefusedCodeCostsTheAddressNothing) {
  start({{"TRUSTED_PROXIES", "127.0.0.1"}});
  for (int i = 0; i < 90; ++i) ASSERT_EQ(redeem("ZZZZ2222", from("198.51.100." + std::to_string(i))), 404) << i;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(redeem("ZZZZ2222", from("192.0.2.9")), 429) << i;
  for (int i = 0; i < 90; ++i) ASSERT_EQ(redeem(code(i), from("192.0.2.9")), 404) << i;
  EXPECT_EQ(redeem(code(90), from("192.0.2.9")), 429);
}

}  // namespace
}  // namespace kw::test
