// Join tickets: who gets one, how often, and what a ticket stands for.
#include <gtest/gtest.h>

#include "support/api_fixture.hpp"
#include "api/router.hpp"
#include "api/ws.hpp"

namespace kw::api::ws {
namespace {

using kw::auth::service::AuthError;

constexpr const char* kExpired = "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
constexpr const char* kBlocked = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";

class Tickets : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    service = std::make_unique<http::Service>(ws::routes(state));
  }

  test::Answer ticket(const test::HeaderList& headers) { return call("POST", "/api/ws/ticket", headers); }
};

TEST_P(Tickets, PupilsAndStaffGetASingleUseTicketForTheirSession) {
  const std::string pupil = pupil_session();
  const std::string staff = staff_session(add_account("frau.k", {"teacher"}), "frau.k", "teacher");
  for (const auto& token : {pupil, staff}) {
    auto a = ticket(bearer(token));
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.keys(), (std::vector<std::string>{"ticket", "expires_in"}));
    const std::string t = a.json()["ticket"];
    EXPECT_TRUE(t.starts_with("jt_")) << t;
    EXPECT_EQ(t.size(), 39u);
    EXPECT_EQ(a.json()["expires_in"], 30);
    EXPECT_EQ(state.auth->redeem_join_ticket(t), token);
    EXPECT_THROW(state.auth->redeem_join_ticket(t), AuthError);
  }
}

TEST_P(Tickets, ANewTicketReplacesTheSessionsOlderOne) {
  const std::string token = pupil_session();
  const std::string first = ticket(bearer(token)).json()["ticket"];
  const std::string second = ticket(bearer(token)).json()["ticket"];
  EXPECT_THROW(state.auth->redeem_join_ticket(first), AuthError);
  EXPECT_EQ(state.auth->redeem_join_ticket(second), token);
}

TEST_P(Tickets, RefusalsOfTheSessionGuard) {
  const std::string blocked_id = add_account("gesperrt", {"teacher"}, "correct horse", true);
  const std::string blocked = staff_session(blocked_id, "gesperrt", "teacher");
  struct Case {
    test::HeaderList headers;
    unsigned status;
    std::string text;
  } cases[] = {
      {{}, 401, "missing Authorization bearer token"},
      {{{"authorization", "bearer qz_x"}}, 401, "Authorization must be Bearer <token>"},
      {bearer("qz_unknown"), 401, kExpired},
      {bearer(blocked), 403, kBlocked},
      {bearer(blocked), 401, kExpired},  // the block ended the session
  };
  for (const auto& c : cases) {
    auto a = ticket(c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.text);
  }
}

TEST_P(Tickets, ThirtyTicketsASessionAMinute) {
  const std::string token = pupil_session();
  for (int i = 0; i < 30; ++i) {
    auto a = ticket(bearer(token));
    ASSERT_EQ(a.status, 200u) << i;
    EXPECT_EQ(a.json()["expires_in"], 30);
  }
  auto refused = ticket(bearer(token));
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), kTooManyTickets);
  // Another session has its own allowance.
  EXPECT_EQ(ticket(bearer(pupil_session())).status, 200u);
}

TEST(TicketLogging, TheRequestSpanNamesThePathWithoutTheTicket) {
  auto span = ApiMakeSpan{}(http::Request::make("GET", "/ws/room/g-1?ticket=jt_secret&nickname=Ada"));
  for (const auto& f : span->fields) EXPECT_EQ(f.value.find("jt_secret"), std::string::npos) << f.name;
}

KW_BOTH_BACKENDS(Tickets);

}  // namespace
}  // namespace kw::api::ws
