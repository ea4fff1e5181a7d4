// The room socket over loopback with a WebSocket client: what a member sees
// in which order, what the connection takes from its client, and that every
// way a connection or its session ends takes the player out of the room.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "api/ws.hpp"
#include "domain/groups.hpp"
#include "domain/users.hpp"
#include "db/db.hpp"
#include "presence/presence.hpp"
#include "support/api_fixture.hpp"
#include "support/in_process_server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/ws_client.hpp"

namespace kw::test::api_room_socket {
using namespace kw::api;
using namespace kw::api::ws;
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPosition = R"({"type":"PositionUpdate","x":1.5,"y":0,"z":-2,"rot_y":3})";

Json parsed(const std::optional<std::string>& text) {
  return text ? Json::parse(*text) : Json{{"type", "<nothing>"}};
}

class RoomSocket : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    teacher_id = add_account("frau.k", {"teacher"});
    admin_id = add_account("chefin", {"admin"});
    sync(db->create_group("group-1", "7a", teacher_id, "2024-01-01T00:00:00Z"));
    sync(db->create_group("g2", "7b", admin_id, "2024-01-01T00:00:00Z"));
  }
  void TearDown() override {
    clients.clear();
    if (server) {
      server->begin_stop();
      server->wait_stopped();
    }
    ApiTest::TearDown();
  }

  void start(SocketOptions options = {}) {
    server = std::make_unique<test::InProcessServer>(ws::routes(state, options), http::ServeOptions{}, 2);
  }

  std::unique_ptr<WsClient> open(const std::string& target, WsClient::Headers headers = {},
                                 WsClient::Options options = {}) {
    return std::make_unique<WsClient>(server->port(), target, headers, options);
  }
  // A member whose own Join has arrived; its player id in `id`.
  WsClient& member(const std::string& token, std::string* id = nullptr, const std::string& room = "hub",
                   WsClient::Options options = {}) {
    clients.push_back(open("/ws/room/" + room, {{"authorization", "Bearer " + token}}, options));
    auto& c = *clients.back();
    EXPECT_EQ(c.status(), 101u) << c.body();
    if (options.reading) {
      // Snapshot first, own Join last: the own Join is the last frame before silence.
      auto frames = c.texts_until_quiet(200ms);
      EXPECT_FALSE(frames.empty());
      if (!frames.empty() && id) *id = Json::parse(frames.back())["player_id"];
    }
    return c;
  }
  std::string pupil(const std::string& nickname) {
    return state.auth->create_student_session(nickname, "c", "group-1", std::nullopt);
  }
  // Waits for the room count, without sleeping longer than needed.
  bool players_become(std::size_t n, std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (state.presence->player_count() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string teacher_id, admin_id;
  std::unique_ptr<test::InProcessServer> server;
  std::vector<std::unique_ptr<WsClient>> clients;
};
KW_BOTH_BACKENDS(RoomSocket);

TEST_P(RoomSocket, SnapshotThenOwnJoinThenTheRoomsEvents) {
  start();
  auto first = open("/ws/room/hub", bearer(pupil("Mia")));
  ASSERT_EQ(first->status(), 101u);
  auto own = first->next_text();
  ASSERT_TRUE(own);
  const std::string mia = Json::parse(*own)["player_id"];
  EXPECT_EQ(*own, R"({"type":"Join","player_id":")" + mia +
                      R"(","nickname":"Mia","avatar_id":"c","x":0.0,"y":0.0,"z":0.0,"rot_y":0.0,"posed":false,"hall_id":""})");

  // A member speaks only for itself: a player_id it sends is ignored.
  ASSERT_TRUE(first->send_text(R"({"type":"PositionUpdate","player_id":"00000000-0000-4000-8000-000000000000",)"
                               R"("x":12,"y":0.5,"z":-3,"rot_y":1,"hall_id":" halle-1 "})"));
  EXPECT_EQ(*first->next_text(), R"({"type":"PositionUpdate","player_id":")" + mia +
                                     R"(","x":12.0,"y":0.5,"z":-3.0,"rot_y":1.0,"hall_id":"halle-1"})");

  auto second = open("/ws/room/hub", bearer(pupil("Ben")));
  auto snapshot = parsed(second->next_text());
  EXPECT_EQ(snapshot["type"], "Join");
  EXPECT_EQ(snapshot["player_id"], mia);
  EXPECT_EQ(snapshot["posed"], true);
  EXPECT_EQ(snapshot["hall_id"], "halle-1");
  auto ben_join = parsed(second->next_text());
  EXPECT_EQ(ben_join["nickname"], "Ben");
  EXPECT_EQ(ben_join["posed"], false);
  EXPECT_EQ(parsed(first->next_text()), ben_join);

  ASSERT_TRUE(second->send_text(R"(["ChatBubble","hallo"])"));
  const Json bubble{{"type", "ChatBubble"}, {"player_id", ben_join["player_id"]}, {"phrase_id", "hallo"}};
  EXPECT_EQ(parsed(first->next_text()), bubble);
  EXPECT_EQ(parsed(second->next_text()), bubble);  // back to the sender too
  EXPECT_TRUE(second->texts_until_quiet(200ms).empty());  // its own Join came once
}

TEST_P(RoomSocket, RefusedAndInvalidTextsAreLoggedAndTheConnectionStays) {
  test::LogCapture logs("kompasswerft::api::ws=debug");
  start();
  auto& c = member(pupil("Mia"));
  for (std::string text : {R"({"type":"ChatBubble","phrase_id":"Hallo"})", R"({"type":"Jump"})", "[1,2", ""})
    ASSERT_TRUE(c.send_text(text));
  ASSERT_TRUE(c.send_text(R"({"type":"ChatBubble","phrase_id":"wow"})"));
  EXPECT_EQ(parsed(c.next_text())["phrase_id"], "wow");
  auto rejected = logs.matching("presence client message rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_NE(rejected[0].find("unknown phrase_id: Hallo"), std::string::npos) << rejected[0];
  EXPECT_EQ(logs.matching("invalid presence client message").size(), 3u);
}

TEST_P(RoomSocket, TheSizeAndRateWindowsCountOnlyTextsTheyTake) {
  start();
  std::string mia;
  auto& c = member(pupil("Mia"), &mia);
  auto padded = [](std::size_t size) {
    std::string t = kPosition;
    t.resize(size, ' ');
    return t;
  };
  ASSERT_TRUE(c.send_text(padded(2048)));  // taken: 1 of 20
  ASSERT_TRUE(c.send_text(padded(2049)));  // dropped, uncounted
  ASSERT_TRUE(c.send_binary(kPosition));   // dropped, uncounted
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(c.send_text(kPosition));
  EXPECT_EQ(c.texts_until_quiet(300ms).size(), 20u);

  std::this_thread::sleep_for(1s);  // the window is a whole second long
  ASSERT_TRUE(c.send_text(kPosition));
  EXPECT_EQ(parsed(c.next_text())["player_id"], mia);

  // Five pings a window are answered, the rest of that window get no Pong.
  for (std::string payload : {"", "p1", "p2", "p3", "p4", "p5", "p6"}) ASSERT_TRUE(c.ping(payload));
  c.texts_until_quiet(300ms);
  EXPECT_EQ(c.pongs(), (std::vector<std::string>{"", "p1", "p2", "p3", "p4"}));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(c.ping("later"));
  c.texts_until_quiet(300ms);
  EXPECT_EQ(c.pongs().back(), "later");
  EXPECT_FALSE(c.ended_within(50ms));
}

// One client frame as a browser sends it: final, masked (here with a zero
// key, so the payload stays readable), unless `masked` is false.
std::string client_frame(unsigned char opcode, const std::string& payload, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const unsigned char mask = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask | payload.size()));
  } else {
    f.push_back(static_cast<char>(mask | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  if (masked) f.append(4, '\0');
  return f + payload;
}

// The client that says goodbye (or breaks the protocol) and then keeps its
// TCP connection open: the others see it leave at once, not once it hangs up.
TEST_P(RoomSocket, AClientThatKeepsItsSocketOpenLeavesAtItsCloseOrError) {
  start();
  auto& watcher = member(pupil("Wache"));
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"close frame", client_frame(0x8, std::string("\x03\xe8", 2))},
      {"unmasked frame", client_frame(0x1, kPosition, false)},
      {"message over 8192 bytes", client_frame(0x1, std::string(8193, ' '))},
  };
  for (const auto& k : cases) {
    test::RawClient raw(server->port());
    auto head = raw.request("GET", "/ws/room/hub",
                            {{"authorization", "Bearer " + pupil("Mia")}, {"upgrade", "websocket"},
                             {"connection", "Upgrade"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                             {"sec-websocket-version", "13"}});
    ASSERT_TRUE(head) << k.name;
    ASSERT_EQ(head->status, 101) << k.name;
    auto join = parsed(watcher.next_text());
    ASSERT_EQ(join["type"], "Join") << k.name;
    ASSERT_TRUE(players_become(2)) << k.name;
    ASSERT_TRUE(raw.send(k.frame)) << k.name;
    // Well inside the closing handshake's five seconds that a hanging client
    // would otherwise hold the seat for.
    EXPECT_EQ(parsed(watcher.next_text(2s)), (Json{{"type", "Leave"}, {"player_id", join["player_id"]}})) << k.name;
    EXPECT_EQ(state.presence->player_count(), 1u) << k.name;
    EXPECT_TRUE(watcher.texts_until_quiet(200ms).empty()) << k.name;
    // The server still answers with its Close frame, whatever it says.
    EXPECT_TRUE(raw.wait_closed(10s)) << k.name;
    EXPECT_NE(raw.pending().find('\x88'), std::string::npos) << k.name;
  }
}

TEST_P(RoomSocket, EveryEndOfAConnectionLeavesTheRoomOnce) {
  test::LogCapture logs("kompasswerft::api::ws=debug");
  start();
  auto& watcher = member(pupil("Wache"));
  struct Case {
    const char* name;
    void (*end)(WsClient&);
    bool logged;
  } cases[] = {
      {"close frame", [](WsClient& c) { c.close(); }, false},
      {"end of stream", [](WsClient& c) { c.drop(); }, false},
      {"message over 8192 bytes",
       [](WsClient& c) {
         c.send_text(std::string(8193, ' '));
         c.ended_within(3s);  // lets the client answer the server's Close
       },
       true},
  };
  for (const auto& k : cases) {
    logs.clear();
    std::string id;
    auto& c = member(pupil("Mia"), &id);
    EXPECT_EQ(parsed(watcher.next_text())["type"], "Join") << k.name;
    k.end(c);
    EXPECT_EQ(parsed(watcher.next_text()), (Json{{"type", "Leave"}, {"player_id", id}})) << k.name;
    EXPECT_TRUE(watcher.texts_until_quiet(200ms).empty()) << k.name;
    EXPECT_TRUE(players_become(1)) << k.name;
    EXPECT_EQ(logs.matching("presence websocket error").size(), k.logged ? 1u : 0u) << k.name;
  }
}

TEST_P(RoomSocket, ANewConnectionOfTheSessionEndsTheOlderOneLeaveBeforeJoin) {
  start();
  auto& watcher = member(pupil("Wache"));
  const std::string token = pupil("Mia");
  std::string older_id;
  auto& older = member(token, &older_id);
  watcher.texts_until_quiet(100ms);
  std::string newer_id;
  member(token, &newer_id);
  EXPECT_EQ(parsed(watcher.next_text()), (Json{{"type", "Leave"}, {"player_id", older_id}}));
  auto join = parsed(watcher.next_text());
  EXPECT_EQ(join["type"], "Join");
  EXPECT_EQ(join["player_id"], newer_id);
  EXPECT_TRUE(older.ended_within(3s));
  EXPECT_TRUE(watcher.texts_until_quiet(300ms).empty());  // the older end changes nothing more
  EXPECT_EQ(state.presence->player_count(), 2u);
}

TEST_P(RoomSocket, TicketsAreSpentOnceAndAnOriginRefusalLeavesThemUnspent) {
  state.web_origin = "https://klasse.example";
  start();
  const std::string t = state.auth->issue_join_ticket_with_ttl(pupil("Mia"), kTicketLifetime);
  auto refused = open("/ws/room/hub?ticket=" + t, {{"origin", "https://evil.example"}});
  EXPECT_EQ(refused->status(), 403u);
  EXPECT_EQ(refused->body(), R"({"error":"Diese Seite darf den Klassenraum nicht öffnen."})");
  EXPECT_EQ(open("/ws/room/hub?ticket=" + t, {{"origin", "https://klasse.example"}})->status(), 101u);
  auto again = open("/ws/room/hub?ticket=" + t);
  EXPECT_EQ(again->status(), 401u);
  EXPECT_EQ(again->body(), R"({"error":"invalid or expired session"})");
  EXPECT_EQ(open("/ws/room/hub")->status(), 401u);
  auto plain = test::RawClient(server->port()).request("GET", "/ws/room/hub", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400u);
}

TEST_P(RoomSocket, APupilEntersTheirGroupsRoomAndStaffOnlyRoomsTheyMayOpen) {
  start();
  const std::string teacher = staff_session(teacher_id, "frau.k", "teacher");
  auto& staff = member(teacher, nullptr, "%20group-1%20");
  auto& kid = member(pupil("Mia"), nullptr, "g2");
  EXPECT_EQ(parsed(staff.next_text())["nickname"], "Mia");
  (void)kid;
  struct Case {
    std::string target;
    unsigned status;
    std::string error;
  } cases[] = {
      {"/ws/room/g2", 403, "not your group"},
      {"/ws/room/%20hub%20", 400, "staff must join a group room id (not hub)"},
      {"/ws/room/Hub", 404, "group not found"},
      {"/ws/room/group-1?avatar_id=s", 400, "invalid avatar_id"},
  };
  const std::string other = staff_session(teacher_id, "frau.k", "teacher");
  for (const auto& c : cases) {
    auto refused = open(c.target, bearer(other));
    EXPECT_EQ(refused->status(), c.status) << c.target;
    EXPECT_EQ(refused->body(), Json({{"error", c.error}}).dump()) << c.target;
  }
  const std::string admin = staff_session(admin_id, "chefin", "admin");
  EXPECT_EQ(open("/ws/room/g2?nickname=Chefin&avatar_id=%20B%20", bearer(admin))->status(), 101u);
  // A blocked account is refused, and its session ends with the refusal.
  const std::string blocked = staff_session(add_account("gesperrt", {"admin"}, "correct horse", true), "gesperrt", "admin");
  auto refused = open("/ws/room/group-1", bearer(blocked));
  EXPECT_EQ(refused->status(), 403u);
  EXPECT_EQ(refused->body(), R"({"error":"account is blocked"})");
  auto ended = open("/ws/room/group-1", bearer(blocked));
  EXPECT_EQ(ended->status(), 401u);
  EXPECT_EQ(ended->body(), R"({"error":"invalid or expired session"})");
}

// Sooner than a check once a second would close a socket in most cases, and
// with room for sanitizers on a loaded machine: such a check would pass one
// case of the table in four, and the whole table about once in four thousand.
constexpr auto kAtOnce = 250ms;

// A socket never outlives its session, whichever way the session ends: the
// end is pushed to the socket, so it closes at once, not at a next check.
TEST_P(RoomSocket, EverySessionEndClosesTheSocketAtOnce) {
  start();
  const std::string other_admin = add_account("zweite", {"admin"});
  const domain::groups::Caller teacher{teacher_id, "teacher"};
  using domain::users::SetBlockedBody;
  using domain::users::SetRoleBody;
  std::string code;
  // A pupil holding an individual code of the teacher's group.
  auto holder = [&] {
    domain::groups::CreateInviteBody individual;
    individual.kind = "individual";
    code = sync(domain::groups::create_invite(state, teacher, "group-1", individual)).code;
    return sync(domain::groups::redeem(state, code, "Mia", "c")).token;
  };
  auto admin = [&] {
    sync(set_user_blocked(*db, admin_id, false));
    sync(set_user_role(*db, admin_id, "admin"));
    return staff_session(admin_id, "chefin", "admin");
  };
  struct Case {
    const char* name;
    std::function<std::string()> session;
    std::function<void(const std::string& token)> end;
  } cases[] = {
      {"logout", [&] { return pupil("Mia"); },
       [&](const std::string& token) { EXPECT_EQ(call("POST", "/api/auth/logout", bearer(token)).status, 200u); }},
      {"code revoked", holder,
       [&](const std::string&) { sync(domain::groups::revoke_invite(state, teacher, code)); }},
      {"code taken over", holder, [&](const std::string&) { sync(domain::groups::redeem(state, code, "Ben", "d")); }},
      {"session removed", [&] { return pupil("Mia"); },
       [&](const std::string& token) { state.auth->kick_token(token); }},
      {"staff blocked", admin,
       [&](const std::string&) {
         sync(domain::users::set_blocked(state, other_admin, admin_id, SetBlockedBody{.blocked = true}));
       }},
      {"staff demoted", admin,
       [&](const std::string&) {
         sync(domain::users::set_role(state, other_admin, admin_id, SetRoleBody{.role = "teacher"}));
       }},
  };
  for (const auto& c : cases) {
    const std::string token = c.session();
    // "g2" is the admin's own group; a demoted admin keeps it, so the room
    // that must close is another's.
    auto& socket = member(token, nullptr, "group-1");
    c.end(token);
    EXPECT_TRUE(socket.ended_within(kAtOnce)) << c.name;
    EXPECT_TRUE(players_become(0)) << c.name;
  }
  // Demoted, an admin keeps the rooms of its own groups.
  auto& own = member(admin(), nullptr, "g2");
  sync(domain::users::set_role(state, other_admin, admin_id, SetRoleBody{.role = "teacher"}));
  EXPECT_FALSE(own.ended_within(300ms));
}

// Every statement that SQLite connections opened while it lives begin to
// run, counted through SQLite's trace hook.
class StatementCount {
 public:
  StatementCount() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace)); }
  ~StatementCount() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&trace)); }
  StatementCount(const StatementCount&) = delete;
  StatementCount& operator=(const StatementCount&) = delete;
  std::uint64_t now() const { return counted.load(); }

 private:
  static int trace(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void*, void*, void*) {
    ++counted;
    return 0;
  }
  // Connections keep the hook after the count is gone; they count on harmlessly.
  static inline std::atomic<std::uint64_t> counted{0};
};

// A staff socket that waits asks the database nothing, though a block or a
// role change would end it: those ends are pushed to it. The statements are
// counted on SQLite, whose connections the test can hook; the socket's code
// is the same on either backend.
class RoomSocketOnSqlite : public RoomSocket {};
INSTANTIATE_TEST_SUITE_P(Backends, RoomSocketOnSqlite, ::testing::Values(Backend::Sqlite), param_name);

TEST_P(RoomSocketOnSqlite, AnIdleStaffSocketAsksTheDatabaseNothing) {
  const std::string other_admin = add_account("zweite", {"admin"});
  StatementCount statements;
  state.db = BackendTest::open();
  start();
  const auto before = statements.now();
  auto& socket = member(staff_session(admin_id, "chefin", "admin"), nullptr, "group-1");
  const auto admitted = statements.now();
  EXPECT_GT(admitted, before) << "the admission reads the account through the counted handle";
  // Longer than the period of a check once a second.
  EXPECT_FALSE(socket.ended_within(1500ms));
  EXPECT_EQ(statements.now(), admitted);
  sync(domain::users::set_blocked(state, other_admin, admin_id, domain::users::SetBlockedBody{.blocked = true}));
  EXPECT_TRUE(socket.ended_within(kAtOnce));
}

// Nobody ends an expiring session; the socket closes when it runs out.
TEST_P(RoomSocket, AnExpiringSessionClosesItsSocket) {
  start();
  kw::auth::service::SessionInfo info;
  info.nickname = "Mia";
  info.avatar_id = "c";
  info.role = "student";
  info.is_student = true;
  info.group_id = "group-1";
  auto& socket = member(state.auth->insert_session(info, 1), nullptr, "group-1");
  EXPECT_TRUE(socket.ended_within(5s));
  EXPECT_TRUE(players_become(0));
}

// The connection writes gathered events beside the Pongs its WebSocket layer
// answers by itself; a frame split by another would break the stream here.
TEST_P(RoomSocket, PongsAnsweredDuringABurstOfEventsLeaveEveryFrameWhole) {
  start();
  auto& c = member(pupil("Mia"));
  auto other = state.presence->join_room("group-1", "Lärm", "a");
  constexpr int kEvents = 3000;
  std::thread flood([&] {
    for (int i = 0; i < kEvents; ++i)
      state.presence->update_position("group-1", other.player_id, {float(i % 500), 0, 0, 0}, "");
  });
  std::vector<std::string> payloads;
  for (int i = 0; i < 5; ++i) {
    payloads.push_back("p" + std::to_string(i));
    ASSERT_TRUE(c.ping(payloads.back()));
    c.next_text(5ms);
  }
  flood.join();
  // Read up to an event after the flood, however long a loaded machine takes.
  const float last_x = 0.5f;  // the flood sends whole numbers only
  state.presence->update_position("group-1", other.player_id, {last_x, 0, 0, 0}, "");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool reached = false;
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    auto frame = c.next_text(1s);
    if (!frame) continue;
    EXPECT_TRUE(Json::accept(*frame)) << *frame;
    if (!Json::accept(*frame)) break;
    reached = Json::parse(*frame)["x"] == last_x;
  }
  EXPECT_TRUE(reached);
  c.texts_until_quiet(300ms);
  EXPECT_EQ(c.pongs(), payloads);
  EXPECT_FALSE(c.ended_within(50ms));
}

TEST_P(RoomSocket, AClientThatStopsReadingIsCutOffByTheWriteTimeOut) {
  SocketOptions o;
  o.write_timeout = 300ms;
  o.send_buffer = 4096;
  start(o);
  member(pupil("Still"), nullptr, "hub", {.reading = false, .receive_buffer = 4096});
  auto other = state.presence->join_room("group-1", "Lärm", "a");
  for (int i = 0; i < 2000; ++i)
    state.presence->update_position("group-1", other.player_id, {float(i % 500), 0, 0, 0}, "");
  EXPECT_TRUE(players_become(1));
}

TEST_P(RoomSocket, AMemberThatFallsBehindLosesTheOldestEventsAndEachLagIsLogged) {
  test::LogCapture logs("kompasswerft::api::ws=warn");
  SocketOptions o;
  o.send_buffer = 4096;
  start(o);
  auto& slow = member(pupil("Langsam"), nullptr, "hub", {.reading = false, .receive_buffer = 4096});
  auto other = state.presence->join_room("group-1", "Lärm", "a");
  constexpr int kEvents = 2000;
  for (int i = 0; i < kEvents; ++i)
    state.presence->update_position("group-1", other.player_id, {float(i % 500), 0, 0, 0}, "");
  slow.start_reading();
  auto frames = slow.texts_until_quiet(500ms);
  EXPECT_LT(frames.size(), std::size_t(kEvents));
  EXPECT_GT(frames.size(), presence::kRingCapacity);
  auto lags = logs.matching("presence receiver lagged");
  ASSERT_FALSE(lags.empty());
  EXPECT_NE(lags[0].find("missed="), std::string::npos) << lags[0];
  EXPECT_EQ(state.presence->player_count(), 2u);  // still a member
}

}  // namespace
}  // namespace kw::test::api_room_socket
