// Join tickets: who gets one, how often, and what a ticket stands for.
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
    read_join_query("avatar_id=a&ticket=1&avatar_id=b");
    FAIL();
  } catch (const http::Rejection& r) {
    EXPECT_EQ(r.status(), 400u);
    EXPECT_EQ(r.text(), "Failed to deserialize query string: duplicate field `avatar_id`");
  }
}

// The checks of the room upgrade after the framework's own.
class RoomUpgrade : public test::ApiTest {
 protected:
  struct Outcome {
    unsigned status = 0;  // 101 when admitted
    std::string text;     // the refusal
    std::optional<Admission> admission;
  };

  Outcome enter(std::string room_id, std::optional<std::string> query, const test::HeaderList& list = {}) {
    http::Headers h;
    for (auto& [k, v] : list) h.add(k, v);
    try {
      return {101, "", sync(domain::rooms::admit(state, join_request(std::move(room_id), read_join_query(query), h)))};
    } catch (...) {
      auto res = answer_failure(std::current_exception());
      return {res.status, test::Answer{res.status, "", *res.text_body()}.error(), std::nullopt};
    }
  }

  std::string ticket_for(const std::string& token) { return state.auth->issue_join_ticket_with_ttl(token, kTicketLifetime); }

  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    teacher_id = add_account("frau.k", {"teacher"});
    admin_id = add_account("chefin", {"admin"});
    sync(db->create_group("g1", "7a", teacher_id, "2024-01-01T00:00:00Z"));
    sync(db->create_group("g2", "7b", admin_id, "2024-01-01T00:00:00Z"));
    teacher = staff_session(teacher_id, "frau.k", "teacher");
  }

  std::string teacher_id, admin_id, teacher;
};

TEST_P(RoomUpgrade, TheTokenComesFromATicketOrElseTheBearerHeader) {
  const std::string pupil = pupil_session();
  struct Case {
    std::string query;
    test::HeaderList headers;
    unsigned status;
    std::string text;
  } cases[] = {
      {"ticket=%20%20", bearer(pupil), 101, ""},
      {"ticket=jt_nope", bearer(pupil), 401, "invalid or expired session"},
      {"", {}, 401, "missing ticket or Authorization"},
      {"", {{"authorization", "bearer " + pupil}}, 401, "Authorization must be Bearer <token>"},
      {"", {{"authorization", "Bearer    "}}, 401, "Authorization must be Bearer <token>"},
      {"", {{"authorization", "Bearer qz_\xc3\xa4"}}, 401, "missing ticket or Authorization"},
      {"", bearer("qz_unknown"), 401, "invalid or expired session"},
  };
  for (const auto& c : cases) {
    auto o = enter("g1", c.query, c.headers);
    EXPECT_EQ(o.status, c.status) << c.query << " " << o.text;
    EXPECT_EQ(o.text, c.text) << c.query;
  }
}

TEST_P(RoomUpgrade, ATicketIsSpentByTheTokenStepWhateverFollows) {
  const std::string pupil = pupil_session();
  std::string t = ticket_for(pupil);
  EXPECT_EQ(enter("hub", "ticket=" + t).status, 101u);
  EXPECT_EQ(enter("hub", "ticket=" + t).text, "invalid or expired session");

  t = ticket_for(teacher);
  EXPECT_EQ(enter("no-such-group", "ticket=" + t).text, "group not found");
  EXPECT_EQ(enter("g1", "ticket=" + t).text, "invalid or expired session");
}

TEST_P(RoomUpgrade, TheOriginCheckComesFirstAndLeavesTheTicketUnspent) {
  state.web_origin = "https://klasse.example";
  const std::string pupil = pupil_session();
  const std::string t = ticket_for(pupil);
  for (std::string origin : {"null", "NuLL", "https://evil.example", "ftp://klasse.example"}) {
    auto o = enter("hub", "ticket=" + t, {{"origin", origin}});
    EXPECT_EQ(o.status, 403u) << origin;
    EXPECT_EQ(o.text, "Diese Seite darf den Klassenraum nicht \u00f6ffnen.");
  }
  EXPECT_EQ(enter("hub", "", {{"origin", "null"}}).status, 403u);  // before any token check
  EXPECT_EQ(enter("hub", "ticket=" + t, {{"origin", "https://klasse.example:443/app"}}).status, 101u);
  for (std::string origin : {"", "  ", "https://\xc3\xa4"}) {
    EXPECT_EQ(enter("hub", "", {{"origin", origin}, {"authorization", "Bearer " + pupil}}).status, 101u) << origin;
  }
  EXPECT_EQ(enter("hub", "", bearer(pupil)).status, 101u);
}

TEST_P(RoomUpgrade, APupilAlwaysEntersTheirOwnGroupsRoom) {
  const std::string pupil = pupil_session();
  for (std::string room : {"hub", "g2", ""}) {
    auto o = enter(room, "nickname=Boss&avatar_id=q", bearer(pupil));
    ASSERT_EQ(o.status, 101u) << room << " " << o.text;
    EXPECT_EQ(o.admission->room_id, "group-1");
    EXPECT_EQ(o.admission->joined.nickname, "Mia");
    EXPECT_EQ(o.admission->joined.avatar_id, "c");
    EXPECT_EQ(o.admission->token, pupil);
  }
  kw::auth::service::SessionInfo lost;
  lost.nickname = "Ohne";
  lost.role = "student";
  lost.avatar_id = "a";
  lost.is_student = true;
  EXPECT_EQ(enter("g1", "", bearer(state.auth->insert_session(lost, 60))).text, "student session missing group");
}

TEST_P(RoomUpgrade, StaffEnterGroupsTheyCreatedOrAnyAsAdmin) {
  const std::string admin = staff_session(admin_id, "chefin", "admin");
  struct Case {
    std::string token, room, query;
    unsigned status;
    std::string text{}, room_id{}, nickname{}, avatar{};
  } cases[] = {
      {teacher, " g1 ", "", 101, "", "g1", "frau.k", "a"},
      {teacher, "g1", "nickname=%20%20&avatar_id=%20B%20", 101, "", "g1", "frau.k", "b"},
      {teacher, "g1", "nickname=+Frau+K+", 101, "", "g1", "Frau K", "a"},
      {teacher, "g2", "", 403, "not your group"},
      {admin, "g1", "", 101, "", "g1", "chefin", "a"},
      {teacher, " hub ", "", 400, "staff must join a group room id (not hub)"},
      {teacher, "", "", 400, "staff must join a group room id (not hub)"},
      {teacher, "Hub", "", 404, "group not found"},
      {teacher, "g1", "avatar_id=s", 400, "invalid avatar_id"},
  };
  for (const auto& c : cases) {
    auto o = enter(c.room, c.query, bearer(c.token));
    EXPECT_EQ(o.status, c.status) << c.room << "?" << c.query << ": " << o.text;
    EXPECT_EQ(o.text, c.text);
    if (!o.admission) continue;
    EXPECT_EQ(o.admission->room_id, c.room_id);
    EXPECT_EQ(o.admission->joined.nickname, c.nickname);
    EXPECT_EQ(o.admission->joined.avatar_id, c.avatar);
  }
}

TEST_P(RoomUpgrade, ARoleChangeCountsAtOnceAndABlockEndsTheSession) {
  // The role is read now, not taken from the session.
  const std::string former_admin = staff_session(teacher_id, "frau.k", "admin");
  EXPECT_EQ(enter("g2", "", bearer(former_admin)).text, "not your group");

  sync(db->set_user_blocked(teacher_id, true));
  auto o = enter("g1", "", bearer(teacher));
  EXPECT_EQ(o.status, 403u);
  EXPECT_EQ(o.text, "account is blocked");
  EXPECT_EQ(enter("g1", "", bearer(teacher)).text, "invalid or expired session");
}

TEST_P(RoomUpgrade, ANewConnectionEndsTheSessionsOlderOneEvenWhenTheRoomIsFull) {
  auto first = enter("g1", "", bearer(teacher));
  ASSERT_TRUE(first.admission);
  auto second = enter("g1", "", bearer(teacher));
  ASSERT_TRUE(second.admission);
  EXPECT_TRUE(first.admission->displaced.displaced());
  EXPECT_EQ(state.presence->player_count(), 1u);

  for (std::size_t i = 0; i < presence::kRoomCapacity; ++i) state.presence->join_room("g2", "P", "a");
  const std::string admin = staff_session(admin_id, "chefin", "admin");
  auto held = enter("g1", "", bearer(admin));
  ASSERT_TRUE(held.admission);
  auto full = enter("g2", "", bearer(admin));
  EXPECT_EQ(full.status, 409u);
  EXPECT_EQ(full.text, "Dieser Raum ist voll. Bitte sp\u00e4ter erneut versuchen.");
  EXPECT_TRUE(held.admission->displaced.displaced());  // ended before the refusal
  EXPECT_EQ(state.presence->player_count(), 1u + presence::kRoomCapacity);
}

TEST(TicketLogging, TheRequestSpanNamesThePathWithoutTheTicket) {
  auto span = ApiMakeSpan{}(http::Request::make("GET", "/ws/room/g-1?ticket=jt_secret&nickname=Ada"));
  for (const auto& f : span->fields) EXPECT_EQ(f.value.find("jt_secret"), std::string::npos) << f.name;
}

KW_BOTH_BACKENDS(Tickets);
KW_BOTH_BACKENDS(RoomUpgrade);

}  // namespace
}  // namespace kw::test::api_ws
