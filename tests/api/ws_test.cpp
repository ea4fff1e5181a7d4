// Join tickets: who gets one, how often, and what a ticket stands for; and
// what the room upgrade reads from its request.
#include <gtest/gtest.h>

#include "support/api_fixture.hpp"
#include "api/router.hpp"
#include "api/handler.hpp"
#include "api/ws.hpp"

namespace kw::test::api_ws {
using namespace kw::api;
using namespace kw::api::ws;
namespace {

using kw::auth::service::AuthError;

// Also the answer to a token that was never issued, so a caller cannot tell the two apart.
constexpr const char* kExpired = "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
constexpr const char* kBlocked = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";

// Runs the shared API fixture with the ticket routes as the service under test.
class Tickets : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Replaces the service with one that holds only the ws routes. It has to follow the base SetUp
    // and its check, because the routes are built on the fixture's state.
    service = std::make_unique<http::Service>(ws::routes(state));
  }

  // Sends no body: the session in the headers is all the request needs.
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
    // Three characters of prefix and 36 after it.
    EXPECT_EQ(t.size(), 39u);
    EXPECT_EQ(a.json()["expires_in"], 30);
    // A ticket stands for the session token itself, which redeeming gives back. The second attempt
    // throws because the first one used the ticket up.
    EXPECT_EQ(state.auth->redeem_join_ticket(t), token);
    EXPECT_THROW(state.auth->redeem_join_ticket(t), AuthError);
  }
}

TEST_P(Tickets, ANewTicketReplacesTheSessionsOlderOne) {
  const std::string token = pupil_session();
  const std::string first = ticket(bearer(token)).json()["ticket"];
  const std::string second = ticket(bearer(token)).json()["ticket"];
  // The replaced ticket is tried first, which also shows that a failed attempt does not spoil the
  // valid one.
  EXPECT_THROW(state.auth->redeem_join_ticket(first), AuthError);
  EXPECT_EQ(state.auth->redeem_join_ticket(second), token);
}

TEST_P(Tickets, RefusalsOfTheSessionGuard) {
  // The last argument stores the account as blocked, and the session is then opened by the helper,
  // so the guard meets a live session of a blocked account.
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
  // The rows share state and must run in this order: the two with the blocked token are the same
  // request, answered 403 first and 401 afterwards. The lower-case "bearer" row shows that the
  // scheme is matched exactly.
  for (const auto& c : cases) {
    auto a = ticket(c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.text);
  }
}

// The allowance counts tickets issued, not tickets still open: each request here replaces the one
// before, and still the 31st is refused.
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

// A missing avatar_id becomes "a", but one given without a value stays empty. Values are
// form-decoded, with + as a blank and %C3%A4 as one letter, and are not trimmed. Keys are
// case-sensitive, so "Ticket" is ignored, as is the empty pair in "&&".
TEST(JoinQueryReading, KnownKeysOnceUnknownKeysIgnored) {
  struct Case {
    std::optional<std::string> query;
    std::string ticket, nickname, avatar;
  } cases[] = {
      {std::nullopt, "", "", "a"},
      {"", "", "", "a"},
      {"avatar_id=", "", "", ""},
      {"ticket=jt_1&nickname=Frau+K%C3%A4&avatar_id=%20B%20", "jt_1", "Frau K\u00e4", " B "},
      {"Ticket=x&player=7&&nickname", "", "", "a"},
  };
  for (const auto& c : cases) {
    auto q = read_join_query(c.query);
    EXPECT_EQ(q.ticket, c.ticket);
    EXPECT_EQ(q.nickname, c.nickname);
    EXPECT_EQ(q.avatar_id, c.avatar);
  }
  try {
    // The repeat is refused even though another key stands between the two, and the message names
    // the key.
    read_join_query("avatar_id=a&ticket=1&avatar_id=b");
    FAIL();
  } catch (const http::Rejection& r) {
    EXPECT_EQ(r.status(), 400u);
    EXPECT_EQ(r.text(), "Failed to deserialize query string: duplicate field `avatar_id`");
  }
}

// What the room upgrade hands to the room admission (domain::rooms, whose
// tests hold its checks): the path's room id and the query as read, and the
// first Origin and Authorization headers when they are text.
TEST(JoinRequestReading, TheFirstTextHeadersThePathAndTheQuery) {
  using Opt = std::optional<std::string>;
  // `name` only labels the row in failure output. An empty optional means the header counts as
  // absent, which differs from present but empty.
  struct Case {
    const char* name;
    test::HeaderList headers;
    Opt origin, authorization;
  } cases[] = {
      {"none", {}, std::nullopt, std::nullopt},
      {"both", {{"origin", "https://klasse.example"}, {"authorization", "Bearer qz_1"}}, "https://klasse.example",
       "Bearer qz_1"},
      {"empty values are there", {{"origin", ""}, {"authorization", ""}}, "", ""},
      {"the first of each",
       {{"origin", "null"}, {"origin", "https://klasse.example"}, {"authorization", "bearer qz_1"},
        {"authorization", "Bearer qz_2"}},
       "null", "bearer qz_1"},
      {"a byte beyond visible ASCII: absent", {{"origin", "https://\xc3\xa4"}, {"authorization", "Bearer qz_\xc3\xa4"}},
       std::nullopt, std::nullopt},
      {"the first is not text: absent, whatever follows",
       {{"origin", "https://\xc3\xa4"}, {"origin", "https://klasse.example"}}, std::nullopt, std::nullopt},
      {"a tab is text", {{"authorization", "Bearer\tqz_1"}}, std::nullopt, "Bearer\tqz_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    // Repeated names must be added one after another, or the rows about the first of two would
    // test nothing.
    for (auto& [k, v] : c.headers) h.add(k, v);
    // The blanks in the room id and the query values come back unchanged below: reading the
    // request trims nothing.
    auto r = join_request(" g1 ", read_join_query("ticket=%20jt_1&nickname=Frau+K&avatar_id=%20B"), h);
    EXPECT_EQ(r.origin, c.origin);
    EXPECT_EQ(r.authorization, c.authorization);
    EXPECT_EQ(r.room_id, " g1 ");
    EXPECT_EQ(r.ticket, " jt_1");
    EXPECT_EQ(r.nickname, "Frau K");
    EXPECT_EQ(r.avatar_id, " B");
  }
}

TEST(TicketLogging, TheRequestSpanNamesThePathWithoutTheTicket) {
  auto span = ApiMakeSpan{}(http::Request::make("GET", "/ws/room/g-1?ticket=jt_secret&nickname=Ada"));
  // Goes through every field of the span, so a ticket that turned up under a new field name would
  // be caught as well.
  for (const auto& f : span->fields) EXPECT_EQ(f.value.find("jt_secret"), std::string::npos) << f.name;
}

// Only the ticket tests are parameterised; the plain TEST cases above run once, without a backend.
KW_BOTH_BACKENDS(Tickets);

}  // namespace
}  // namespace kw::test::api_ws
