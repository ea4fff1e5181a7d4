// Pupil entry by code under parallel requests over loopback HTTP, on both
// backends: a use limit holds, and an entry racing a revocation never leaves
// a live session on the revoked code.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/redeem_fixture.hpp"
#include "support/in_process_server.hpp"
#include "support/raw_http.hpp"

namespace kw::api::auth {
namespace {

using test::sync;
using Json = nlohmann::ordered_json;

// Parallel requests over loopback: a use limit holds, and an entry racing
// a revocation never leaves a live session on the revoked code.
class RedeemInParallel : public test::RedeemTest {
 protected:
  void SetUp() override {
    RedeemTest::SetUp();
    // A skip or fatal failure in the base SetUp doesn't stop this override, so it has to return by
    // itself; server then stays null.
    if (IsSkipped() || HasFatalFailure()) return;
    server = std::make_unique<test::InProcessServer>(router_with_web(state, std::nullopt, std::nullopt),
                                                     http::ServeOptions{}, 4);
    staff = staff_session(teacher, "Kim", "teacher");
  }
  // The router was built on state, so the server has to stop before the base class tears down. The
  // null check covers a SetUp that returned early.
  void TearDown() override {
    if (server) {
      server->begin_stop();
      server->wait_stopped();
    }
    RedeemTest::TearDown();
  }
  // Opens a client of its own per call, so parallel callers share no connection. Returns 0 when no
  // response arrives, and then leaves reply untouched.
  int post(const std::string& target, const std::string& body, const std::string& token = "",
           std::string* reply = nullptr) {
    test::RawClient client(server->port());
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
    auto res = client.request("POST", target, headers, body);
    if (reply && res) *reply = res->body;
    return res ? res->status : 0;
  }
  std::unique_ptr<test::InProcessServer> server;
  std::string staff;
};
KW_BOTH_BACKENDS(RedeemInParallel);

TEST_P(RedeemInParallel, ASharedCodeGivesNoMoreSessionsThanItsLimit) {
  add_code("LIMIT555", "shared", 5);
  constexpr int kEntries = 24;
  std::atomic<int> ok{0}, used_up{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEntries; ++i) {
    // i is captured by value because the loop changes it while threads run; the counters outlive
    // the threads thanks to the joins below.
    threads.emplace_back([&, i] {
      std::string reply;
      int status = post("/api/auth/redeem", Json{{"code", "LIMIT555"}, {"nickname", "Kind " + std::to_string(i)}}.dump(),
                        "", &reply);
      if (status == 200) ++ok;
      // The status alone doesn't tell a used-up code from another 400, so the text is checked too.
      if (status == 400 && reply.find("aufgebraucht") != std::string::npos) ++used_up;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 5);
  // 5 entries and 19 refusals account for all 24 requests, so a lost response or any other status
  // fails here.
  EXPECT_EQ(used_up.load(), kEntries - 5);
  EXPECT_EQ(row("LIMIT555").use_count, 5);
  EXPECT_EQ(state.auth->session_count(), 6u) << "five pupils and the teacher";
}

TEST_P(RedeemInParallel, AnEntryRacingARevocationLeavesNoLiveSession) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Each round gets a fresh code, RACE2000 to RACE2011, so an earlier revocation can't decide a
    // later round.
    std::string code = "RACE" + std::to_string(2000 + round);
    add_code(code, "individual", 1);
    // The code is already held when the race starts, so the old session has to end whichever
    // request comes first.
    std::string holder = redeem(code, "Alt").json()["token"];
    std::string entered;
    // Plain variables suffice: each is written by one thread and read only after both joins.
    int entry_status = 0, revoke_status = 0;
    std::thread entry([&] {
      std::string reply;
      entry_status = post("/api/auth/redeem", Json{{"code", code}, {"nickname", "Neu"}}.dump(), "", &reply);
      if (entry_status == 200) entered = Json::parse(reply)["token"];
    });
    std::thread revoke([&] { revoke_status = post("/api/invite-codes/" + code + "/revoke", "{}", staff); });
    entry.join();
    revoke.join();
    EXPECT_EQ(revoke_status, 200);
    EXPECT_TRUE(entry_status == 200 || entry_status == 400 || entry_status == 401) << entry_status;
    EXPECT_FALSE(live(holder));
    // entered stays empty when the entry was refused.
    if (!entered.empty()) {
      EXPECT_FALSE(live(entered)) << "a session on a revoked code";
    }
    auto r = row(code);
    EXPECT_TRUE(r.revoked);
    EXPECT_FALSE(state.auth->has_session_with_digest(r.active_token));
    // Also catches sessions left over from earlier rounds, since state is shared by all twelve.
    EXPECT_EQ(state.auth->session_count(), 1u) << "the teacher alone";
  }
}

}  // namespace
}  // namespace kw::api::auth
