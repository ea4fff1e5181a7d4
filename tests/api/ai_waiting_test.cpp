// A slow advisor service must not slow anything else: forty pupils whose
// calls hang leave health and sign-in answering.
#include <gtest/gtest.h>

#include <thread>

#include "api/ai_fixture.hpp"
#include "api/router.hpp"
#include "support/fake_chat.hpp"
#include "support/in_process_server.hpp"
#include "support/raw_http.hpp"

namespace kw::api::ai {
namespace {

using test::FakeChatServer;
using test::FakeReply;
using test::sync;

// The fixture adds nothing of its own. The type exists so that this test has its own name and its
// own run for each backend.
class WaitingPupils : public test::AiApiTest {};
KW_BOTH_BACKENDS(WaitingPupils);

TEST_P(WaitingPupils, HealthAndSignInAnswerWhileFortyCallsHang) {
  FakeChatServer fake;
  FakeReply held = FakeReply::completion("Endlich!");
  // A held reply is what makes the calls hang. It is set before scripting because the list passed
  // to script() takes a copy.
  held.hold = true;
  fake.script({held});
  state.ai.reload({"openai", fake.base_url(), "m", "sk-slow", "", true});
  add_account("lehrkraft", {"teacher"}, "geheim-geheim");
  test::InProcessServer server(api::router_with_web(state, std::nullopt, std::nullopt));

  constexpr int kPupils = 40;
  std::vector<std::thread> pupils;
  // One slot per pupil is laid out in advance, so the threads write to separate elements without a
  // lock.
  std::vector<int> statuses(kPupils, 0);
  for (int i = 0; i < kPupils; ++i) {
    // Forty sessions rather than one keep the calls clear of the advise limit, which is counted
    // per session.
    std::string token = pupil_session();
    pupils.emplace_back([&, i, token] {
      test::RawClient client(server.port());
      std::string body = R"({"messages":[{"role":"user","content":"Hallo"}]})";
      client.send("POST /api/ai/advise HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: "
                  "Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      // The client waits longer than the 60 seconds allowed for all calls to gather. A missing
      // answer becomes -1 and fails the final check.
      auto res = client.read_response(false, std::chrono::seconds(120));
      statuses[i] = res ? res->status : -1;
    });
  }
  // Every call has reached the service and hangs there.
  ASSERT_TRUE(fake.wait_for_requests(kPupils, std::chrono::seconds(60)));

  auto health = test::http_request(server.port(), "GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  for (int i = 0; i < 3; ++i) {
    auto login = test::http_request(server.port(), "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                                    R"({"username":"lehrkraft","password":"geheim-geheim"})");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200) << login->body;
  }

  // Health and sign-in have been checked by now, so the held answers may go out. Joining first
  // would leave the threads waiting until their own time limit.
  fake.release();
  for (auto& t : pupils) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
}

}  // namespace
}  // namespace kw::api::ai
