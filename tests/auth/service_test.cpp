/*
 * Checks sign-in sessions, their one-time join tickets and the small text helpers around them. The
 * session tests open student or staff sessions and hand the returned token to the lookup, logout,
 * kick and ticket calls, while refusals arrive as AuthError and are compared by kind or message.
 * Where lifetimes matter, a fake clock moves only when a test advances it, so expiry is checked to
 * the nanosecond. Sessions and tickets accumulate in the service object, so expected counts depend
 * on the order of calls within a test; each test works on a service of its own.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/fake_clock.hpp"
#include "auth/service.hpp"

namespace kw::test {
using namespace kw::auth;
using namespace kw::auth::service;
namespace {

using namespace std::chrono_literals;

// "<prefix>xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" in lower-case hex.
bool is_uuid_v4_token(const std::string& s, std::string_view prefix) {
  // The length check comes first because the fixed indexes below, up to 23, rely on it. The 36
  // characters are 32 hex digits and four dashes.
  if (s.size() != prefix.size() + 36 || !s.starts_with(prefix)) return false;
  std::string_view u = std::string_view(s).substr(prefix.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing dash and a dash in the wrong place, since the two conditions must
    // agree at every index.
    if (dash != (u[i] == '-')) return false;
    if (!dash && !((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f'))) return false;
  }
  // With the dashes counted, index 14 opens the third group and holds the version digit, and index
  // 19 opens the fourth group and holds the variant.
  return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
}

// Runs the call and returns the kind of the AuthError it throws. A call that throws nothing is
// recorded as a test failure, and the Internal returned then is only a filler so that the caller
// can go on. Exceptions of other types pass through to the test framework.
AuthError::Kind kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AuthError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no AuthError thrown";
  return AuthError::Kind::Internal;
}

// The clock must stay declared before the service: members are initialized in declaration order,
// and the service is built from clock_.fn().
class SessionTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  std::shared_ptr<AuthService> auth_ = AuthService::with_clock(clock_.fn());

  // Opens a student session without a code. Callers reuse the same nickname freely, because only
  // the token tells sessions apart.
  std::string pupil(std::string_view nick = "Kim") { return auth_->create_student_session(nick, "a", "g1", {}); }
};

TEST_F(SessionTest, TokensAreRandomUuidV4WithTheirPrefixes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = pupil();
    EXPECT_TRUE(is_uuid_v4_token(t, "qz_")) << t;
    seen.insert(t);
  }
  // A set drops duplicates, so 200 entries mean that 200 sessions with identical input got 200
  // different tokens.
  EXPECT_EQ(seen.size(), 200u);
  std::string ticket = auth_->issue_join_ticket_with_ttl(*seen.begin(), 30s);
  EXPECT_TRUE(is_uuid_v4_token(ticket, "jt_")) << ticket;
}

// Whoever holds something of a session is told when somebody ends it, once
// and after the table lock is released (the listener may call back in).
TEST_F(SessionTest, TheEndsSomebodyMakesAreToldOnceExpiryIsNot) {
  std::vector<std::string> told;
  auth_->on_session_end([&](const std::string& token) {
    told.push_back(token);
    auth_->session_count();  // would hang if the table lock were still held
  });
  // The second session is opened with a code because kick_digest finds only such sessions; the
  // first ends by logout and needs none.
  const std::string a = pupil(), b = auth_->create_student_session("Ben", "b", "g1", "CODE1");
  // The token is passed with spaces around it, yet the listener is expected to receive the trimmed
  // form.
  auth_->logout(" " + a + " ");
  // The session is already gone, so this call must not notify a second time. The unknown token
  // kicked below must not notify either.
  auth_->logout(a);
  auth_->kick_digest(token_digest(b));
  auth_->kick_token("qz_nobody");
  EXPECT_EQ(told, (std::vector<std::string>{a, b}));

  const std::string staff = auth_->create_staff_session("u1", "lehrer", "teacher", false).token;
  // A session of another user, which the lookup for u1 has to leave out.
  auth_->create_staff_session("u2", "andere", "teacher", false);
  EXPECT_EQ(auth_->session_tokens_of("u1"), std::vector<std::string>{staff});
  EXPECT_EQ(auth_->session_remaining(staff), std::chrono::seconds(kStaffSessionSecs));
  clock_.advance(std::chrono::seconds(kStaffSessionSecs));
  EXPECT_TRUE(auth_->session_tokens_of("u1").empty());
  // The count is still two after both staff sessions ran out, so expiry did not reach the
  // listener.
  EXPECT_EQ(told.size(), 2u);
}

TEST_F(SessionTest, SessionExpiresAtItsInstantAndLookupsNeverExtendIt) {
  StaffSession staff = auth_->create_staff_session("u1", "lehrer", "teacher", false);
  StaffSession remembered = auth_->create_staff_session("u1", "lehrer", "teacher", true);
  EXPECT_EQ(staff.ttl_secs, 28800u);
  EXPECT_EQ(remembered.ttl_secs, 2592000u);
  std::string student = pupil();

  // One nanosecond before the eight hours are over, both the plain staff session and the student
  // session must still answer. The lookups here would shift the end if they renewed a session, and
  // the checks after the next nanosecond would then fail.
  clock_.advance(28800s - 1ns);
  EXPECT_EQ(auth_->session_info(staff.token).user_id, "u1");
  EXPECT_TRUE(auth_->session_info(student).is_student);
  EXPECT_EQ(auth_->session_count(), 3u);
  clock_.advance(1ns);
  EXPECT_EQ(kind_of([&] { auth_->session_info(staff.token); }), AuthError::Kind::InvalidSession);
  EXPECT_EQ(kind_of([&] { auth_->session_info(student); }), AuthError::Kind::InvalidSession);
  // What remains is the remembered staff session, which lasts 30 days.
  EXPECT_EQ(auth_->session_count(), 1u);  // falls without any other request

  // The 28800 seconds already passed are subtracted, so the clock lands exactly 2592000 seconds
  // after the session was opened.
  clock_.advance(2592000s - 28800s);
  EXPECT_EQ(auth_->session_count(), 0u);
}

TEST_F(SessionTest, TokensAreTrimmedAndBlankOnesRefused) {
  std::string t = pupil();
  EXPECT_EQ(auth_->session_info(" \n" + t + "\t ").nickname, "Kim");
  for (const char* blank : {"", "   ", "\n"}) {
    EXPECT_EQ(kind_of([&] { auth_->session_info(blank); }), AuthError::Kind::InvalidSession);
  }
  // Neither an unknown token nor a blank one may throw or end somebody else's session, hence the
  // count of one below.
  auth_->logout("qz_never-issued");
  auth_->kick_token("   ");
  EXPECT_EQ(auth_->session_count(), 1u);
  auth_->kick_token(" " + t + " ");
  EXPECT_EQ(auth_->session_count(), 0u);
  auth_->logout(t);  // twice is harmless
}

TEST_F(SessionTest, StaffSessionsNormalizeRoleAndNickname) {
  struct Case {
    std::string role, nickname, want_role, want_nick;
  };
  // Roles are trimmed and lower-cased, and an unknown or empty role becomes student. Nicknames are
  // trimmed and cut to 24 characters instead of being refused, unlike those of student sessions.
  const Case cases[] = {
      {" Admin ", "  anna  ", "admin", "anna"},
      {"TEACHER", "lehrkraft", "teacher", "lehrkraft"},
      {"root", "x", "student", "x"},
      {"", "", "student", ""},
      {"teacher", std::string(30, 'n'), "teacher", std::string(24, 'n')},
  };
  for (const auto& c : cases) {
    StaffSession s = auth_->create_staff_session(" u7 ", c.nickname, c.role, false);
    SessionInfo info = auth_->session_info(s.token);
    EXPECT_EQ(info.role, c.want_role);
    EXPECT_EQ(info.nickname, c.want_nick);
    EXPECT_EQ(info.user_id, "u7");
    // Holds even in the rows whose role fell back to student: the flag tells how the session was
    // opened, not which role it carries.
    EXPECT_FALSE(info.is_student);
    EXPECT_EQ(info.avatar_id, "");
    EXPECT_FALSE(info.group_id || info.code);
  }
}

TEST_F(SessionTest, StudentSessionsValidateInOrder) {
  // 24 characters but 48 bytes in UTF-8, so the rows using it show that the nickname limit counts
  // characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 24; ++i) umlauts += "ü";
  struct Case {
    std::string nick, avatar, group;
    std::optional<std::string> code;
    std::optional<AuthError::Kind> error;
  };
  // Rows with several faults fix the order of the checks: nickname, then avatar, then group. For
  // example, avatar "s" with an empty group must report the avatar. An empty error means that
  // creation has to succeed.
  const Case cases[] = {
      {std::string(25, 'k'), "x", "", {}, AuthError::Kind::InvalidNickname},  // nickname checked first
      {"   ", "a", "g", {}, AuthError::Kind::InvalidNickname},
      {umlauts + "ü", "a", "g", {}, AuthError::Kind::InvalidNickname},
      {"Kim", "s", "", {}, AuthError::Kind::InvalidAvatar},
      {"Kim", "", "g", {}, AuthError::Kind::InvalidAvatar},
      {"Kim", "ab", "g", {}, AuthError::Kind::InvalidAvatar},
      {"Kim", "ä", "g", {}, AuthError::Kind::InvalidAvatar},
      {"Kim", "a", " \t", {}, AuthError::Kind::BadRequest},
      {umlauts, "r", "g", {}, {}},
  };
  for (const auto& c : cases) {
    auto create = [&] {
      auth_->create_student_session(c.nick, c.avatar, c.group,
                                    c.code ? std::optional<std::string_view>(*c.code) : std::nullopt);
    };
    if (c.error) {
      EXPECT_EQ(kind_of(create), *c.error) << c.nick << "/" << c.avatar << "/" << c.group;
    } else {
      EXPECT_NO_THROW(create());
    }
  }
  try {
    auth_->create_student_session("Kim", "a", "", {});
  } catch (const AuthError& e) {
    EXPECT_EQ(e.message(), "missing group_id");
  }
}

TEST_F(SessionTest, StudentSessionStoresNormalizedFields) {
  std::string t = auth_->create_student_session("  Kim  ", " B ", " grp-1 ", std::string_view(" ab2c "));
  SessionInfo info = auth_->session_info(t);
  // The nickname, group, avatar and code are stored trimmed, the avatar in lower case and the code
  // in upper case. A student session has no user id, so that field is empty.
  EXPECT_EQ(info, (SessionInfo{"", "Kim", "student", "grp-1", "b", "AB2C", true}));

  // A code of nothing but spaces counts as no code at all, rather than as an empty one.
  std::string blank_code = auth_->create_student_session("Kim", "a", "g", std::string_view("   "));
  EXPECT_FALSE(auth_->session_info(blank_code).code);
}

TEST_F(SessionTest, CapacityIsCountedAfterThePurge) {
  std::string first = pupil();
  // Sets the first session one second apart from the others, so that it can expire alone later.
  clock_.advance(1s);
  // Starts at 1 because the first session already takes a place; after the loop the store holds
  // exactly kMaxSessions.
  for (std::size_t i = 1; i < kMaxSessions; ++i) pupil();
  try {
    pupil();
    FAIL() << "expected a full store";
  } catch (const AuthError& e) {
    EXPECT_EQ(e.kind(), AuthError::Kind::Internal);
    EXPECT_EQ(e.message(), "session store full");
  }
  // The first session is now 28800 seconds old and the others 28799, so the purge frees exactly
  // one place and the new session fills it again.
  clock_.advance(28800s - 1s);  // only the first session has expired
  EXPECT_NO_THROW(pupil());
  EXPECT_EQ(auth_->session_count(), kMaxSessions);
}

TEST_F(SessionTest, JoinTicketsAreSingleUseAndOnePerSession) {
  std::string token = pupil();
  std::string first = auth_->issue_join_ticket_with_ttl(token, 30s);
  std::string second = auth_->issue_join_ticket_with_ttl(token, 30s);
  // Issuing the second ticket made the first one void, although its 30 seconds have not passed.
  EXPECT_EQ(kind_of([&] { auth_->redeem_join_ticket(first); }), AuthError::Kind::InvalidSession);
  EXPECT_EQ(auth_->redeem_join_ticket(" " + second + " "), token);
  EXPECT_EQ(kind_of([&] { auth_->redeem_join_ticket(second); }), AuthError::Kind::InvalidSession);

  // The ticket keeps the token exactly as it was presented.
  std::string spaced = auth_->issue_join_ticket_with_ttl(" " + token, 30s);
  EXPECT_EQ(auth_->redeem_join_ticket(spaced), " " + token);

  EXPECT_EQ(kind_of([&] { auth_->issue_join_ticket_with_ttl("qz_unknown", 30s); }),
            AuthError::Kind::InvalidSession);
  EXPECT_EQ(kind_of([&] { auth_->redeem_join_ticket("  "); }), AuthError::Kind::InvalidSession);
}

TEST_F(SessionTest, JoinTicketExpiresAtItsInstantAndIsGoneAfterwards) {
  std::string token = pupil();
  std::string ok = auth_->issue_join_ticket_with_ttl(token, 30s);
  clock_.advance(30s - 1ns);
  EXPECT_EQ(auth_->redeem_join_ticket(ok), token);

  std::string late = auth_->issue_join_ticket_with_ttl(token, 30s);
  clock_.advance(30s);
  EXPECT_EQ(kind_of([&] { auth_->redeem_join_ticket(late); }), AuthError::Kind::InvalidSession);
  // Turning the clock back separates two causes: a ticket merely judged by its time would work
  // again here, while one removed when it was presented stays refused.
  clock_.advance(-30s);  // even back inside its lifetime, a presented ticket is used up
  EXPECT_EQ(kind_of([&] { auth_->redeem_join_ticket(late); }), AuthError::Kind::InvalidSession);
}

TEST_F(SessionTest, TicketCapacityIsCountedAfterPurgeAndReplacement) {
  std::vector<std::string> tokens;
  // Each ticket needs a session of its own, since a second ticket for the same session would
  // replace the first and the table would not fill.
  for (std::size_t i = 0; i < kMaxJoinTickets; ++i) tokens.push_back(pupil());
  for (const auto& t : tokens) auth_->issue_join_ticket_with_ttl(t, 30s);

  // A session's new ticket replaces its own, so the full table still takes it.
  EXPECT_NO_THROW(auth_->issue_join_ticket_with_ttl(tokens.front(), 30s));
  auth_->logout(tokens.back());  // its ticket stays until used or expired
  std::string newcomer = pupil();
  try {
    auth_->issue_join_ticket_with_ttl(newcomer, 30s);
    FAIL() << "expected a full ticket table";
  } catch (const AuthError& e) {
    EXPECT_EQ(e.message(), "join ticket store full");
  }
  // All the old tickets reach their end together and are purged, while the newcomer's session
  // lives on and can now get its ticket.
  clock_.advance(30s);
  EXPECT_NO_THROW(auth_->issue_join_ticket_with_ttl(newcomer, 30s));
}

TEST(InviteCode, EightCharactersFromTheAlphabet) {
  std::set<char> used;
  for (int i = 0; i < 2000; ++i) {
    std::string code = generate_invite_code();
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) {
      EXPECT_NE(kInviteCodeAlphabet.find(c), std::string_view::npos) << code;
      used.insert(c);
    }
  }
  // The 2000 codes give 16000 draws, enough that a character missing from the set points to one
  // that cannot be drawn. Every drawn character was checked against the alphabet above, so equal
  // sizes mean that both hold the same characters.
  EXPECT_EQ(used.size(), kInviteCodeAlphabet.size());  // every character is reachable
}

TEST(AuthErrorText, CarriesTheFixedTexts) {
  EXPECT_EQ(AuthError::invalid_session().message(), "Die Sitzung ist abgelaufen. Bitte neu anmelden.");
  EXPECT_EQ(AuthError::invalid_nickname().message(), "Bitte einen Spitznamen mit 1 bis 24 Zeichen wählen.");
  EXPECT_EQ(AuthError::invalid_avatar().message(), "Diese Spielfigur gibt es nicht.");
  EXPECT_EQ(AuthError::invalid_avatar().debug_string(), "InvalidAvatar");
  EXPECT_EQ(AuthError::internal("session store full").debug_string(), "Internal(\"session store full\")");
  EXPECT_EQ(AuthError::bad_request("missing group_id").debug_string(), "BadRequest(\"missing group_id\")");
}

TEST(TruncateNick, CutsAfterTheTwentyFourthCharacter) {
  std::string umlauts;
  for (int i = 0; i < 30; ++i) umlauts += "ö";
  // Each "ö" takes two bytes, so 24 characters end at byte 48 and the cut falls between
  // characters.
  EXPECT_EQ(truncate_nick(umlauts), umlauts.substr(0, 48));
  EXPECT_EQ(truncate_nick("  kurz  "), "kurz");
  EXPECT_EQ(truncate_nick(std::string(24, 'a')), std::string(24, 'a'));
}

TEST(TokenDigest, IsTheHexSha256OfTheTrimmedToken) {
  EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(token_digest(" abc\n"), token_digest("abc"));
}

// Sessions opened with a code are found by the digest a code's row keeps,
// until they end by logout, kick or expiry.
TEST(SessionsByDigest, FollowTheSessionsOpenedWithACode) {
  FakeClock clock;
  auto service = AuthService::with_clock(clock.fn());
  std::string with_code = service->create_student_session("Mia", "c", "g-1", "INDI2222");
  std::string without = service->create_student_session("Ben", "d", "g-1", std::nullopt);
  EXPECT_TRUE(service->has_session_with_digest(token_digest(with_code)));
  EXPECT_FALSE(service->has_session_with_digest(token_digest(without))) << "no code, nothing to find";
  EXPECT_FALSE(service->has_session_with_digest(with_code)) << "the token itself is no digest";
  EXPECT_FALSE(service->has_session_with_digest(""));

  service->kick_digest(token_digest(with_code));
  EXPECT_EQ(kind_of([&] { service->session_info(with_code); }), AuthError::Kind::InvalidSession);
  EXPECT_FALSE(service->has_session_with_digest(token_digest(with_code)));
  service->kick_digest(token_digest(with_code));  // gone already: nothing happens
  service->kick_digest("");
  // The session without a code is the one left, untouched by the kicks with a used or an empty
  // digest.
  EXPECT_EQ(service->session_count(), 1u);

  std::string logged_out = service->create_student_session("Mia", "c", "g-1", "INDI2222");
  service->logout(logged_out);
  EXPECT_FALSE(service->has_session_with_digest(token_digest(logged_out)));

  std::string expiring = service->create_student_session("Mia", "c", "g-1", "INDI2222");
  clock.advance(std::chrono::seconds(kStudentSessionSecs));
  EXPECT_FALSE(service->has_session_with_digest(token_digest(expiring)));
  service->kick_digest(token_digest(expiring));
  // The clock did not move before the advance above, so the session without a code expired at the
  // same instant as the last one with a code.
  EXPECT_EQ(service->session_count(), 0u);
}

TEST(CheckStudentEntry, RefusesLikeSessionCreationBeforeAnythingIsStored) {
  struct Case {
    const char* nickname;
    const char* avatar;
    std::optional<AuthError::Kind> refusal;
  };
  // The accepted row shows that the avatar may have spaces and upper case. The nickname "\xff" is
  // not valid UTF-8 and is refused like a blank one.
  const Case cases[] = {
      {"Mia", " R ", std::nullopt},
      {"  ", "s", AuthError::Kind::InvalidNickname},
      {"\xff", "a", AuthError::Kind::InvalidNickname},
      {"Mia", "s", AuthError::Kind::InvalidAvatar},
      {"Mia", "", AuthError::Kind::InvalidAvatar},
      {"Mia", "ab", AuthError::Kind::InvalidAvatar},
  };
  auto service = AuthService::empty();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nickname) + "/" + c.avatar);
    // Stays empty when the check throws nothing, which lets accepted and refused rows share one
    // comparison.
    std::optional<AuthError::Kind> got;
    try {
      AuthService::check_student_entry(c.nickname, c.avatar);
    } catch (const AuthError& e) {
      got = e.kind();
    }
    EXPECT_EQ(got, c.refusal);
    if (c.refusal) {
      // Creating the session with the same input must fail with the same kind, so that the early
      // check and the real creation cannot drift apart.
      EXPECT_EQ(kind_of([&] { service->create_student_session(c.nickname, c.avatar, "g-1", std::nullopt); }),
                *c.refusal);
    }
  }
}

}  // namespace
}  // namespace kw::test
