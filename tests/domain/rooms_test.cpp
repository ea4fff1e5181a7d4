// Admission to a presence room: the token, the checks in their order, who
// enters which room as whom, the older connection of a session displaced,
// and a seat that leaves its room once; on both backends.
#include "domain/rooms.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "domain/groups.hpp"
#include "domain/standing.hpp"
#include "support/accounts_fixture.hpp"
#include "support/room_events.hpp"

namespace kw::test::domain_rooms {
using namespace kw::domain;
using namespace kw::domain::rooms;
namespace {

using presence::protocol::Join;
using presence::protocol::Leave;
using presence::protocol::PlayerId;

constexpr const char* kOrigin = "https://klasse.example";
constexpr const char* kOriginRefused = "room forbidden: Diese Seite darf den Klassenraum nicht \u00f6ffnen.";
constexpr const char* kInvalidSession = "room unauthorized: invalid or expired session";
constexpr const char* kStaffHub = "room bad request: staff must join a group room id (not hub)";

// A refusal as "<error> <kind>: <text>", so a table names both.
std::string refusal_of(std::exception_ptr failure) {
  // Rethrowing lets one function sort the refusals of several modules by type. A type without a
  // handler here passes on to the caller and fails the test.
  try {
    std::rethrow_exception(failure);
  } catch (const RoomError& e) {
    // Indexed by the numeric value of the kind, so the names must stay in the order of the
    // enumerators. The same holds for the group kinds below.
    static constexpr const char* kKinds[] = {"unauthorized", "forbidden", "bad request"};
    return std::string("room ") + kKinds[static_cast<int>(e.kind())] + ": " + e.message();
  } catch (const standing::BlockedError& e) {
    return "blocked: " + e.message();
  } catch (const groups::GroupError& e) {
    static constexpr const char* kKinds[] = {"forbidden", "bad request", "not found", "db", "auth"};
    return std::string("group ") + kKinds[static_cast<int>(e.kind())] + ": " + e.message();
  } catch (const presence::PresenceError& e) {
    return "presence: " + e.message();
  } catch (const db::DbError& e) {
    return "db: " + e.message();
  }
}

// The events a receiver holds now, each as "<event> <label of its player>".
std::vector<std::string> story(presence::Receiver& rx, const std::map<PlayerId, std::string>& labels) {
  // Draining consumes the events, so two calls in a row tell two consecutive stretches of the
  // story. Events other than Join and Leave add no line, and a player without a label shows as
  // "<other>" instead of being dropped.
  std::vector<std::string> out;
  for (const auto& e : drain(rx)) {
    auto it = labels.find(about(e));
    const std::string who = it == labels.end() ? "<other>" : it->second;
    if (std::holds_alternative<Join>(e)) out.push_back("Join " + who);
    if (std::holds_alternative<Leave>(e)) out.push_back("Leave " + who);
  }
  return out;
}

// Sets up two staff accounts, a blocked one, two groups and two sessions, and turns an admission
// attempt into a comparable outcome. Tests may swap state.db or state.web_origin after SetUp,
// because the accounts, groups and sessions exist by then.
class Rooms : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    teacher_id = add_account("frau.k", {"teacher"});
    admin_id = add_account("chefin", {"admin"});
    // The blocked account holds the admin role, so its refusals come from the block and not from
    // missing rights.
    blocked_id = add_account("gesperrt", {"admin"}, "correct horse", true);
    // g1 belongs to the teacher and g2 to the admin, which makes g2 the foreign group in the
    // teacher's cases.
    sync(db->create_group("g1", "7a", teacher_id, "2024-01-01T00:00:00Z"));
    sync(db->create_group("g2", "7b", admin_id, "2024-01-01T00:00:00Z"));
    teacher = staff(teacher_id, "frau.k", "teacher");
    pupil = state.auth->create_student_session("Mia", "c", "group-1", std::nullopt);
  }

  // The role goes into the session as given and is not compared with the account here. Tests use
  // this to build sessions whose role differs from the one the account holds.
  std::string staff(const std::string& id, const std::string& name, const std::string& role) {
    return state.auth->create_staff_session(id, name, role, false).token;
  }
  std::string ticket_for(const std::string& token) {
    return state.auth->issue_join_ticket_with_ttl(token, std::chrono::seconds(30));
  }
  // A pupil session whose group is missing.
  std::string lost_pupil() {
    // Built by hand because create_student_session is given a group. The group is left unset here
    // while the session is marked as a student's.
    kw::auth::service::SessionInfo lost;
    lost.nickname = "Ohne";
    lost.role = "student";
    lost.avatar_id = "a";
    lost.is_student = true;
    return state.auth->insert_session(lost, 60);
  }

  static JoinRequest with_bearer(const std::string& token, std::string room = "g1") {
    JoinRequest r;
    r.authorization = "Bearer " + token;
    r.room_id = std::move(room);
    return r;
  }
  static JoinRequest with_ticket(const std::string& ticket, std::string room = "g1") {
    JoinRequest r;
    r.ticket = ticket;
    r.room_id = std::move(room);
    return r;
  }

  // A kept admission holds its seat in the room. Destroying the outcome, also as an unnamed
  // temporary, makes the player leave, so tests that look at the room must keep it in a variable.
  struct Outcome {
    std::string refusal;  // empty when admitted
    std::optional<Admission> admission;
  };
  // Runs the whole admission and turns an exception into text, so that tables can compare success
  // and refusal alike.
  Outcome enter(JoinRequest request) {
    try {
      return {"", sync(admit(state, std::move(request)))};
    } catch (...) {
      return {refusal_of(std::current_exception()), std::nullopt};
    }
  }

  // The _id members are account ids, while teacher and pupil are session tokens.
  std::string teacher_id, admin_id, blocked_id, teacher, pupil;
};
// Instantiates the suite for both backends, which is why the tests are written with TEST_P.
KW_BOTH_BACKENDS(Rooms);

TEST_P(Rooms, TheTokenComesFromANonBlankTicketElseTheBearerHeader) {
  // Issued once and used twice: the second row of the table redeems it, and the check after the
  // loop shows that it is gone.
  const std::string padded_ticket = " " + ticket_for(pupil) + "\t";
  struct Case {
    const char* name;
    std::string ticket;
    std::optional<std::string> authorization;
    std::string token_or_refusal;
  };
  // A non-blank ticket decides alone: the unknown one is refused although a good header stands
  // beside it. The scheme is case-sensitive, and an empty header is a malformed one, not a missing
  // one.
  const Case cases[] = {
      {"ticket of spaces: the header counts", "  ", "Bearer " + teacher, teacher},
      {"ticket trimmed", padded_ticket, std::nullopt, pupil},
      {"unknown ticket: the header is not asked", "jt_nope", "Bearer " + teacher, kInvalidSession},
      {"neither", "", std::nullopt, "room unauthorized: missing ticket or Authorization"},
      {"lower-case scheme", "", "bearer " + teacher, "room unauthorized: Authorization must be Bearer <token>"},
      {"other scheme", "", "Token " + teacher, "room unauthorized: Authorization must be Bearer <token>"},
      {"blank token", "", "Bearer  \t ", "room unauthorized: Authorization must be Bearer <token>"},
      {"empty header", "", "", "room unauthorized: Authorization must be Bearer <token>"},
      {"token trimmed", "", "Bearer  " + teacher + " ", teacher},
      {"not looked up here", "", "Bearer qz_unknown", "qz_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JoinRequest r;
    r.ticket = c.ticket;
    r.authorization = c.authorization;
    try {
      // Calls the token step alone, without the session lookup of a full admission. One expected
      // string serves both outcomes, since a resolved token and a refusal text cannot be confused
      // in these rows.
      EXPECT_EQ(resolve_token(state, r), c.token_or_refusal);
    } catch (...) {
      EXPECT_EQ(refusal_of(std::current_exception()), c.token_or_refusal);
    }
  }
  // The trimmed ticket was spent; a token from the header is looked up by the session step.
  EXPECT_EQ(enter(with_ticket(padded_ticket)).refusal, kInvalidSession);
  EXPECT_EQ(enter(with_bearer("qz_unknown")).refusal, kInvalidSession);
}

TEST_P(Rooms, TheOriginComesFirstAndSpendsNothing) {
  state.web_origin = kOrigin;
  const std::string blocked = staff(blocked_id, "gesperrt", "admin");
  const std::string t = ticket_for(blocked);
  // "NuLL" shows that the opaque origin is matched without regard to case, and the ftp row that
  // the right host under another scheme is still refused. One ticket serves the four rounds, as
  // none of them reaches the token step.
  for (std::string origin : {"null", "NuLL", "https://evil.example", "ftp://klasse.example"}) {
    SCOPED_TRACE(origin);
    auto r = with_ticket(t);
    r.origin = origin;
    EXPECT_EQ(enter(std::move(r)).refusal, kOriginRefused);
  }
  // This request has neither ticket nor header, so a token check running first would answer with
  // its own refusal instead of the origin's.
  JoinRequest nothing;
  nothing.origin = "null";
  EXPECT_EQ(enter(nothing).refusal, kOriginRefused) << "before the token is asked for";
  // Neither the ticket nor the blocked account's session was touched.
  EXPECT_TRUE(session_live(blocked));
  // The same ticket now gets as far as the account check, which proves it was unspent. Port 443 is
  // the default for https and the path is not part of an origin, so this value equals the
  // configured one.
  auto r = with_ticket(t);
  r.origin = "https://klasse.example:443/app";
  EXPECT_EQ(enter(std::move(r)).refusal, "blocked: account is blocked");

  // No header and a blank one pass.
  for (std::optional<std::string> origin : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("  ")}) {
    SCOPED_TRACE(origin.value_or("<absent>"));
    // The bearer token can be used again in each round, unlike a ticket. The admission is a
    // temporary and leaves its room at the end of the statement.
    auto a = with_bearer(pupil);
    a.origin = origin;
    EXPECT_EQ(enter(std::move(a)).refusal, "");
  }
  // Without a configured origin every value passes.
  state.web_origin.reset();
  auto any = with_bearer(pupil);
  any.origin = "null";
  EXPECT_EQ(enter(std::move(any)).refusal, "");
}

// Each check after the token's: a ticket that reached the token step is
// spent whatever the later steps decide, and the refusal is that step's.
TEST_P(Rooms, ATicketIsSpentWhateverFollows) {
  const std::string ended = staff(teacher_id, "frau.k", "teacher");
  // The ticket must be issued while the session is still live; the logout then leaves a ticket
  // that points to an ended session.
  const std::string ended_ticket = ticket_for(ended);
  state.auth->logout(ended);
  const std::string blocked = staff(blocked_id, "gesperrt", "admin");
  const std::string lost = lost_pupil();
  struct Case {
    const char* name;
    std::function<std::string()> ticket;  // issued when the case runs: a newer ticket drops the older
    std::string room;
    std::string avatar_id;
    std::string refusal;  // empty: admitted
  };
  // Returns a function instead of a ticket, so that rows sharing a token, such as the three for
  // the teacher, do not invalidate each other's tickets while the table is built.
  auto of = [this](const std::string& token) { return [this, token] { return ticket_for(token); }; };
  const Case cases[] = {
      {"admitted", of(pupil), "hub", "a", ""},
      {"session ended since", [&] { return ended_ticket; }, "g1", "a", kInvalidSession},
      {"blocked before the room", of(blocked), "hub", "a", "blocked: account is blocked"},
      {"pupil without a group", of(lost), "g1", "a", "room unauthorized: student session missing group"},
      {"staff at the hub", of(teacher), "hub", "a", kStaffHub},
      {"no such group", of(teacher), "no-such-group", "a", "group not found: group not found"},
      {"the room refuses", of(teacher), "g1", "s", "presence: invalid avatar_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = with_ticket(c.ticket(), c.room);
    // The avatar "s" passes the steps before the room and is refused by the room itself, which
    // makes it the last possible point of failure in this table.
    r.avatar_id = c.avatar_id;
    EXPECT_EQ(enter(r).refusal, c.refusal);
    // The retry uses a room and avatar that are valid for the teacher, so the spent ticket is what
    // remains to refuse it. It also fails after the admitted row, where the first use succeeded.
    r.room_id = "g1";
    r.avatar_id = "a";
    EXPECT_EQ(enter(r).refusal, kInvalidSession) << "the ticket again";
  }
  // The blocked account's session ended with its refusal.
  EXPECT_EQ(enter(with_bearer(blocked)).refusal, kInvalidSession);
}

TEST_P(Rooms, APupilAlwaysEntersTheirOwnGroupsRoomWithoutADatabaseRead) {
  // With a closed pool a read would throw, so a successful entry proves that the pupil's path does
  // not touch the database.
  state.db = closed();
  for (std::string room : {"hub", "g2", "", "no-such-group"}) {
    SCOPED_TRACE(room);
    auto r = with_bearer(pupil, room);
    // A pupil's requested nickname and avatar are ignored like the requested room: Mia, c and
    // group-1 come from the session, not from the request.
    r.nickname = "Boss";
    r.avatar_id = "q";
    auto o = enter(std::move(r));
    ASSERT_EQ(o.refusal, "");
    EXPECT_EQ(o.admission->room_id, "group-1");
    EXPECT_EQ(o.admission->joined.nickname, "Mia");
    EXPECT_EQ(o.admission->joined.avatar_id, "c");
    EXPECT_EQ(o.admission->token, pupil);
  }
  EXPECT_EQ(enter(with_bearer(lost_pupil())).refusal, "room unauthorized: student session missing group");
  // Staff are read: the closed database shows.
  EXPECT_EQ(enter(with_bearer(teacher)).refusal, "db: attempted to acquire a connection on a closed pool");
}

TEST_P(Rooms, StaffEnterOnlyGroupsTheyMayOpenWithTheRoleTheyHoldNow) {
  const std::string admin = staff(admin_id, "chefin", "admin");
  // The session says admin while the account is a teacher, and the next line does the reverse.
  // Together they show that the account's current role decides: the first is refused at g2, the
  // second may open g1.
  const std::string former_admin = staff(teacher_id, "frau.k", "admin");
  const std::string promoted = staff(admin_id, "chefin", "teacher");
  // An empty account id leaves no account to read a role from, so the session's claim to be admin
  // gives no access even to g1.
  const std::string no_account = staff("", "leer", "admin");
  struct Case {
    const char* name;
    std::string token, room, nickname, avatar_id;
    // The empty defaults let a refused row stop after its refusal and an admitted one start with
    // "".
    std::string refusal{}, room_id{}, joined_as{}, avatar{};
  };
  // A blank nickname falls back to the account name, and a given one is trimmed. " B " becomes
  // "b", so the avatar id is trimmed and lower-cased. The room id is trimmed but keeps its case: "
  // hub " is the hub, "Hub" is looked up as a group. Nickname and avatar are judged by the room,
  // after the group check.
  const Case cases[] = {
      {"own group, trimmed", teacher, " g1 ", "", "a", "", "g1", "frau.k", "a"},
      {"blank nickname, padded avatar", teacher, "g1", "  ", " B ", "", "g1", "frau.k", "b"},
      {"own nickname, trimmed", teacher, "g1", " Frau K ", "a", "", "g1", "Frau K", "a"},
      {"another's group", teacher, "g2", "", "a", "group forbidden: not your group"},
      {"admin, any group", admin, "g1", "", "a", "", "g1", "chefin", "a"},
      {"signed in as admin, now teacher", former_admin, "g2", "", "a", "group forbidden: not your group"},
      {"signed in as teacher, now admin", promoted, "g1", "", "a", "", "g1", "chefin", "a"},
      {"no account: the session's role counts for nothing", no_account, "g1", "", "a",
       "group forbidden: not your group"},
      {"the hub, padded", teacher, " hub ", "", "a", kStaffHub},
      {"no room", teacher, "", "", "a", kStaffHub},
      {"Hub is a group id", teacher, "Hub", "", "a", "group not found: group not found"},
      {"avatar the room refuses", teacher, "g1", "", "s", "presence: invalid avatar_id"},
      {"nickname the room refuses", teacher, "g1", std::string(25, 'x'), "a", "presence: invalid nickname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = with_bearer(c.token, c.room);
    r.nickname = c.nickname;
    r.avatar_id = c.avatar_id;
    auto o = enter(std::move(r));
    EXPECT_EQ(o.refusal, c.refusal);
    // A refused case has no admission to look into; its refusal was compared above.
    if (!o.admission) continue;
    EXPECT_EQ(o.admission->room_id, c.room_id);
    EXPECT_EQ(o.admission->joined.nickname, c.joined_as);
    EXPECT_EQ(o.admission->joined.avatar_id, c.avatar);
  }
}

TEST_P(Rooms, TheStaffRoomIdIsCheckedBeforeAnyDatabaseRead) {
  state.db = closed();
  const auto session = state.auth->session_info(teacher);
  for (std::string room : {" hub ", ""}) {
    SCOPED_TRACE(room);
    try {
      // Calls the room step directly with a ready session and role. A full admission checks the
      // account first and would stop at the closed database before it reached the room id.
      sync(resolve_join(state, session, "teacher", with_bearer(teacher, room)));
      // Reached only when nothing was thrown; without it an admission would pass the test
      // silently.
      ADD_FAILURE() << "admitted";
    } catch (...) {
      EXPECT_EQ(refusal_of(std::current_exception()), kStaffHub);
    }
  }
}

TEST_P(Rooms, ANewConnectionDisplacesTheSessionsOlderOneEvenWhenTheRoomIsFull) {
  // The watcher joins without a session token and so takes no part in displacement. It counts as
  // one player in the totals below, and the drain removes what it received up to now.
  auto watcher = state.presence->join_room("g1", "Wache", "a");
  drain(watcher.events);
  auto first = enter(with_bearer(teacher));
  ASSERT_TRUE(first.admission);
  auto second = enter(with_bearer(teacher));
  ASSERT_TRUE(second.admission);
  EXPECT_TRUE(first.admission->displaced.displaced());
  EXPECT_FALSE(second.admission->displaced.displaced());
  const std::map<PlayerId, std::string> labels{{first.admission->joined.player_id, "first"},
                                               {second.admission->joined.player_id, "second"}};
  // The order matters: the old player leaves before the new one joins, so the session is not seen
  // twice in the room.
  EXPECT_EQ(story(watcher.events, labels), (std::vector<std::string>{"Join first", "Leave first", "Join second"}));
  // The watcher and the teacher's second connection.
  EXPECT_EQ(state.presence->player_count(), 2u);
  // The older connection's end changes nothing more.
  first.admission.reset();
  EXPECT_TRUE(story(watcher.events, labels).empty());
  EXPECT_EQ(state.presence->occupied_room(teacher), "g1");

  // Another session of another account is not displaced.
  const std::string admin = staff(admin_id, "chefin", "admin");
  auto held = enter(with_bearer(admin, "g1"));
  ASSERT_TRUE(held.admission);
  EXPECT_FALSE(second.admission->displaced.displaced());

  // Players joined directly have no seat and stay although the result is discarded, which fills g2
  // to its capacity.
  for (std::size_t i = 0; i < presence::kRoomCapacity; ++i) state.presence->join_room("g2", "P", "a");
  // Displacement comes before the capacity check, so the admin ends up in no room: the place in g1
  // is given up and the one in g2 refused.
  EXPECT_EQ(enter(with_bearer(admin, "g2")).refusal, "presence: room is full");
  EXPECT_TRUE(held.admission->displaced.displaced()) << "ended before the refusal";
  EXPECT_EQ(state.presence->occupied_room(admin), std::nullopt);
  // The two outside g2 are the watcher and the teacher's second connection.
  EXPECT_EQ(state.presence->player_count(), 2u + presence::kRoomCapacity);
}

TEST_P(Rooms, ASeatLeavesItsRoomOnce) {
  auto watcher = state.presence->join_room("g1", "Wache", "a");
  drain(watcher.events);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*end)(std::optional<Admission>& admission);
  };
  const Case cases[] = {
      {"the admission dropped before any socket", [](std::optional<Admission>& a) { a.reset(); }},
      {"left, then dropped",
       [](std::optional<Admission>& a) {
         // The second leave and the destruction by reset must both do nothing, or the watcher
         // would see more than one departure.
         a->seat.leave();
         a->seat.leave();
         a.reset();
       }},
      {"moved away, both dropped",
       [](std::optional<Admission>& a) {
         // The reset runs first and destroys the moved-from seat, which must stay silent. The
         // place is given up when moved goes out of scope at the end of the lambda.
         Seat moved(std::move(a->seat));
         a.reset();
       }},
      {"moved onto an empty seat",
       [](std::optional<Admission>& a) {
         Seat target;
         // The same hand-over through move assignment, onto a seat that has no place of its own to
         // give up.
         target = std::move(a->seat);
         a.reset();
       }},
      {"an empty seat moved onto it",
       [](std::optional<Admission>& a) {
         // Here the assignment itself must leave the room, because overwriting the seat loses the
         // last hold on its place. The reset then finds an empty seat.
         a->seat = Seat();
         a.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = enter(with_bearer(teacher));
    ASSERT_TRUE(o.admission);
    const std::map<PlayerId, std::string> labels{{o.admission->joined.player_id, "seat"}};
    c.end(o.admission);
    // Exactly one departure, however the seat ended. The remaining player is the watcher, so the
    // next case starts from the same room.
    EXPECT_EQ(story(watcher.events, labels), (std::vector<std::string>{"Join seat", "Leave seat"}));
    EXPECT_EQ(state.presence->occupied_room(teacher), std::nullopt);
    EXPECT_EQ(state.presence->player_count(), 1u);
  }

  // A seat assigned over another leaves the other's place first.
  auto a = enter(with_bearer(teacher));
  auto b = enter(with_bearer(pupil));
  ASSERT_TRUE(a.admission && b.admission);
  drain(watcher.events);
  const std::map<PlayerId, std::string> labels{{a.admission->joined.player_id, "a"}, {b.admission->joined.player_id, "b"}};
  // The target's own place in g1 is given up, and it takes over the pupil's place in group-1.
  // Three players become two.
  a.admission->seat = std::move(b.admission->seat);
  EXPECT_EQ(story(watcher.events, labels), (std::vector<std::string>{"Leave a"}));
  EXPECT_EQ(state.presence->occupied_room(teacher), std::nullopt);
  EXPECT_EQ(state.presence->player_count(), 2u);
  // Destroying the admission whose seat was moved out must not end the pupil's stay.
  b.admission.reset();
  EXPECT_EQ(state.presence->occupied_room(pupil), "group-1") << "b's place went with the seat";
  EXPECT_EQ(state.presence->player_count(), 2u);
  // The teacher's admission now carries the pupil's place, so dropping it frees group-1 and leaves
  // just the watcher.
  a.admission.reset();
  EXPECT_EQ(state.presence->occupied_room(pupil), std::nullopt);
  EXPECT_EQ(state.presence->player_count(), 1u);
}

}  // namespace
}  // namespace kw::test::domain_rooms
