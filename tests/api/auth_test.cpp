// Staff sign-in, "me" and logout, the header helpers they rest on, and
// pupil entry by code with the pupil's logout, alone and under parallel
// requests over loopback, on both backends.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.hpp"
#include "support/in_process_server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/redeem_fixture.hpp"

namespace kw::test::api_auth {
using namespace kw::api;
using namespace kw::api::auth;
namespace {

using ::testing::Each;
using ::testing::HasSubstr;

// Entries are added in list order and names may repeat, so a case can test which of two equal
// headers is used.
http::Headers headers_of(const test::HeaderList& list) {
  http::Headers h;
  for (auto& [k, v] : list) h.add(k, v);
  return h;
}

// The three refusals differ by cause. A header that is absent or holds bytes outside printable
// ASCII counts as missing, a wrong scheme is named as such, and a correct scheme with only blanks
// behind it is an empty token. The scheme is case-sensitive and needs the space after it. With two
// headers the first one decides.
TEST(BearerToken, TakesTheTokenAfterTheExactScheme) {
  struct Case {
    test::HeaderList headers;
    std::string token_or_error;
    // Tells whether token_or_error is the expected return value or the expected message of the
    // ApiError.
    bool ok;
  };
  const Case cases[] = {
      {{}, "missing Authorization bearer token", false},
      {{{"authorization", "Bearer qz_\x01"}}, "missing Authorization bearer token", false},
      {{{"authorization", "Bearer qz_\xc3\xa4"}}, "missing Authorization bearer token", false},
      {{{"authorization", ""}}, "Authorization must be Bearer <token>", false},
      {{{"authorization", "bearer qz_1"}}, "Authorization must be Bearer <token>", false},
      {{{"authorization", "Basic a2ltOnB3"}}, "Authorization must be Bearer <token>", false},
      {{{"authorization", "Bearer"}}, "Authorization must be Bearer <token>", false},
      {{{"authorization", "Bearer  \t "}}, "empty bearer token", false},
      {{{"authorization", "Bearer \tqz_1 "}}, "qz_1", true},
      {{{"authorization", "Bearer qz_1"}, {"authorization", "Basic x"}}, "qz_1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_or_error);
    // Both outcomes are checked against ok, so a case that returns where it should throw, or
    // throws where it should return, fails in either branch.
    try {
      EXPECT_EQ(bearer_token(headers_of(c.headers)), c.token_or_error);
      EXPECT_TRUE(c.ok);
    } catch (const ApiError& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(e.status, 401u);
      EXPECT_EQ(e.message, c.token_or_error);
    }
  }
}

TEST(ClientIp, RightMostForwardedEntryThenRealIp) {
  struct Case {
    test::HeaderList headers;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"x-forwarded-for", "10.0.0.1, 10.0.0.2"}}, "10.0.0.2"},
      {{{"x-forwarded-for", "10.0.0.1 ,  "}}, "10.0.0.1"},
      {{{"x-forwarded-for", " , ,"}, {"x-real-ip", " 10.0.0.9 "}}, "10.0.0.9"},
      {{{"x-forwarded-for", "10.0.0.\xff"}, {"x-real-ip", "10.0.0.9"}}, "10.0.0.9"},
      {{{"x-real-ip", "   "}}, std::nullopt},
      {{{"x-forwarded-for", "a"}, {"x-forwarded-for", "b"}}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_ip(headers_of(c.headers)), c.address) << c.address.value_or("-");
}

// The forwarding headers count only from a trusted proxy; every other
// request is counted under its peer, IPv6 by its /64.
TEST(ClientAddress, HeadersOnlyFromTrustedProxiesElseThePeer) {
  struct Case {
    std::optional<std::string> peer;
    std::string trusted;
    test::HeaderList headers;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"198.51.100.7", "", {}, "198.51.100.7"},
      {"198.51.100.7", "", {{"x-forwarded-for", "203.0.113.9"}}, "198.51.100.7"},
      {"198.51.100.7", "127.0.0.1", {{"x-real-ip", "203.0.113.9"}}, "198.51.100.7"},
      {"127.0.0.1", "10.0.0.0/8", {{"x-forwarded-for", "203.0.113.9"}}, "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", {{"x-forwarded-for", "198.51.100.1, 203.0.113.9"}}, "203.0.113.9"},
      {"127.0.0.1", "127.0.0.0/8", {{"x-real-ip", " 203.0.113.8 "}}, "203.0.113.8"},
      {"127.0.0.1", "127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", {{"x-forwarded-for", "unknown"}, {"x-real-ip", "203.0.113.8"}}, "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", {{"x-forwarded-for", "203.0.113.9:4711"}}, "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", {{"x-forwarded-for", "2001:db8:1:2::9"}}, "2001:db8:1:2::/64"},
      {"127.0.0.1", "127.0.0.1", {{"x-forwarded-for", "::ffff:203.0.113.9"}}, "203.0.113.9"},
      {"::ffff:127.0.0.1", "127.0.0.1", {{"x-forwarded-for", "203.0.113.9"}}, "203.0.113.9"},
      {"2001:db8:aa:bb::5", "", {}, "2001:db8:aa:bb::/64"},
      {"::1", "::1", {{"x-forwarded-for", "203.0.113.9"}}, "203.0.113.9"},
      {std::nullopt, "", {{"x-forwarded-for", "203.0.113.9"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    AppState state;
    // The result is dereferenced directly, so every trusted text in the table must parse. The
    // empty text parses to a list that trusts nobody.
    state.trusted_proxies = *util::parse_networks(c.trusted);
    auto req = http::Request::make("POST", "/api/auth/login");
    for (auto& [k, v] : c.headers) req.headers.add(k, v);
    // A case without a peer leaves the field unset, which is the state the last row needs.
    if (c.peer) req.peer = util::IpAddress::parse(*c.peer);
    EXPECT_EQ(client_address(state, req), c.address) << c.peer.value_or("-") << " " << c.trusted;
  }
}

// Helpers for the staff routes. The tests share one account password, "correct horse", which
// add_account sets.
class SignIn : public test::ApiTest {
 protected:
  test::Answer login(std::string username, std::string password, std::optional<bool> remember = std::nullopt,
                     test::HeaderList headers = {}) {
    nlohmann::json body{{"username", username}, {"password", password}};
    // The field is left out unless a value is given, so a plain login also tests the default of
    // false.
    if (remember) body["remember_me"] = *remember;
    return post_json("/api/auth/login", body.dump(), std::move(headers));
  }
  // Compares with the stored spelling exactly, unlike the login itself. An unknown name gives an
  // empty string.
  std::string last_login(const std::string& name) {
    for (auto& u : sync(db->list_users()))
      if (u.username == name) return u.last_login_at;
    return "";
  }
};

TEST_P(SignIn, AnswersWithTheStoredAccountAndASession) {
  std::string id = add_account("Kim Lehrer", {"teacher"});
  std::string before = last_login("Kim Lehrer");
  // The name is trimmed and matched without regard to case, but the answer carries the stored
  // spelling, "Kim Lehrer".
  auto a = login("  kIM lehrer ", "correct horse");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.keys(),
            (std::vector<std::string>{"expires_in_secs", "kind", "remember_me", "role", "token", "user_id", "username"}));
  auto j = a.json();
  // 28800 seconds are 8 hours. With remember_me the session lasts 2592000 seconds, which is 30
  // days.
  EXPECT_EQ(j["expires_in_secs"], 28800);
  EXPECT_EQ(j["kind"], "staff");
  EXPECT_EQ(j["remember_me"], false);
  EXPECT_EQ(j["role"], "teacher");
  EXPECT_EQ(j["user_id"], id);
  EXPECT_EQ(j["username"], "Kim Lehrer");
  std::string token = j["token"];
  EXPECT_TRUE(token.starts_with("qz_"));
  // Signing in updates the stored time, so it must differ from the value read before the login.
  EXPECT_NE(last_login("Kim Lehrer"), before);

  auto info = state.auth->session_info(token);
  EXPECT_EQ(info.user_id, id);
  EXPECT_EQ(info.role, "teacher");

  auto remembered = login("Kim Lehrer", "correct horse", true);
  EXPECT_EQ(remembered.json()["expires_in_secs"], 2592000);
  EXPECT_EQ(remembered.json()["remember_me"], true);
  EXPECT_NE(remembered.json()["token"], token);  // a second device beside the first

  // An account without teacher or admin role signs in as a student-role staff member.
  add_account("nur", {});
  auto plain = login("nur", "correct horse");
  EXPECT_EQ(plain.json()["role"], "student");
  // The kind tells staff from pupils, not the role: this account has the role "student" but is
  // still "staff".
  EXPECT_EQ(plain.json()["kind"], "staff");
}

// The order of the refusals, their texts, log lines and limits belong to
// domain::sign_in and are tested there; the route shows how one is answered.
TEST_P(SignIn, ARefusalAnswersWithItsStatusAndLogsItsReason) {
  add_account("Kim", {"teacher"});
  // The capture starts after the account is added, so the single expected line can come only from
  // the login.
  test::LogCapture logs("info");
  // Only the name ignores case. The capital C makes this a wrong password, and the log line shows
  // the stored name "Kim" instead of the typed "KIM".
  auto a = login("KIM", "Correct horse");
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.error(), "Benutzername oder Passwort ist falsch.");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(test::without_time(logs.lines()[0]),
            "WARN kompasswerft::api::auth: login rejected username=\"Kim\" reason=\"wrong password\"");
}

// The address comes from the forwarding headers of a trusted proxy.
TEST_P(SignIn, LimitsAttemptsPerForwardedAddress) {
  behind_trusted_proxy();
  add_account("Pat", {"teacher"});
  test::HeaderList from_a{{"x-forwarded-for", "198.51.100.1, 203.0.113.7"}};
  // Ten different names share the right-most address 203.0.113.7. That spends the count of the
  // address while each name has been tried only once.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login("name" + std::to_string(i), "x", {}, from_a).status, 401u);
  // The eleventh attempt is refused even with the correct password, so the limit is applied before
  // a password can succeed.
  auto refused = login("Pat", "correct horse", {}, from_a);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.");
  // The same account gets in from another address, which shows that the refusal was tied to the
  // address and not to the name.
  EXPECT_EQ(login("Pat", "correct horse", {}, {{"x-real-ip", "203.0.113.8"}}).status, 200u);
}

TEST_P(SignIn, UnreadableBodiesAreRefusedBeforeAnyCounting) {
  add_account("Kim", {"teacher"});
  struct Case {
    std::string content_type, body;
    unsigned status;
  };
  // The statuses separate three stages: 415 for the content type, 400 for JSON that breaks off,
  // and 422 for valid JSON that does not fit the fields. A repeated key belongs to the last group
  // and is not settled by taking the later value.
  const Case cases[] = {
      {"text/plain", R"({"username":"Kim","password":"x"})", 415},
      {"application/json", R"({"username":"Kim","password":)", 400},
      {"application/json", R"({"username":"Kim"})", 422},
      {"application/json", R"({"username":"Kim","password":"x","password":"y"})", 422},
      {"application/json", R"({"username":"Kim","password":"x","remember_me":"yes"})", 422},
  };
  test::HeaderList from_a{{"x-real-ip", "198.51.100.1"}};
  // Three rounds of five cases make fifteen requests, more than the ten attempts one address is
  // allowed. If they were counted, the login below would get 429.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto a = call("POST", "/api/auth/login", {{"content-type", c.content_type}, from_a[0]}, c.body);
      EXPECT_EQ(a.status, c.status) << c.body;
      EXPECT_THAT(a.content_type, HasSubstr("text/plain"));
    }
  }
  // Fifteen refusals later the name and the address are still unspent.
  EXPECT_EQ(login("Kim", "correct horse", {}, from_a).status, 200u);

  // The array form is read in member order.
  auto a = post_json("/api/auth/login", R"(["Kim","correct horse",true])");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.json()["remember_me"], true);
}

TEST_P(SignIn, MeTellsWhoTheSessionBelongsTo) {
  std::string id = add_account("Kim", {"teacher"});
  std::string token = login("kim", "correct horse").json()["token"];

  auto staff = call("GET", "/api/auth/me", bearer(token));
  ASSERT_EQ(staff.status, 200u) << staff.body;
  // The whole body is compared, which also fixes the key order and the form of values that do not
  // apply: staff have an empty avatar_id and a null group_id.
  EXPECT_EQ(staff.body, R"({"avatar_id":"","group_id":null,"kind":"staff","role":"teacher","user_id":")" + id +
                            R"(","username":"Kim"})");

  // The role of sign-in stays in the session; the guards read the database instead.
  sync(set_user_role(*db, id, "admin"));
  EXPECT_EQ(call("GET", "/api/auth/me", bearer(token)).json()["role"], "teacher");

  // A pupil has no account, so user_id is empty while group and avatar are filled.
  auto pupil = call("GET", "/api/auth/me", bearer(pupil_session("K7M2P9QX")));
  EXPECT_EQ(pupil.body, R"({"avatar_id":"c","group_id":"group-1","kind":"student","role":"student","user_id":"",)"
                        R"("username":"Mia"})");

  // A token without a session gets the text shown to users about an expired session, while a
  // missing header gets the technical message of bearer_token.
  EXPECT_EQ(call("GET", "/api/auth/me", bearer("qz_unknown")).error(), "Die Sitzung ist abgelaufen. Bitte neu anmelden.");
  EXPECT_EQ(call("GET", "/api/auth/me").error(), "missing Authorization bearer token");

  // Blocked after sign-in: 403 once, and the session is gone.
  sync(set_user_blocked(*db, id, true));
  // The first request after the block finds the session, refuses it with 403 and ends it. The
  // second finds no session and gets the ordinary 401.
  auto blocked = call("GET", "/api/auth/me", bearer(token));
  EXPECT_EQ(blocked.status, 403u);
  EXPECT_EQ(blocked.error(), "Dieses Konto ist gesperrt. Bitte an die Administration wenden.");
  EXPECT_EQ(call("GET", "/api/auth/me", bearer(token)).status, 401u);
}

TEST_P(SignIn, LogoutAlwaysAnswersOkAndEndsOnlyThePresentedSession) {
  std::string id = add_account("Kim", {"teacher"});
  std::string first = login("kim", "correct horse").json()["token"];
  std::string second = login("kim", "correct horse").json()["token"];
  // The list runs from no header, a wrong scheme and an unknown token to a live token sent twice.
  // The second use of first meets a session that is already gone and must answer the same.
  const test::HeaderList variants[] = {{}, {{"authorization", "Basic x"}}, {{"authorization", "Bearer qz_gone"}},
                                       bearer(first), bearer(first)};
  for (const auto& h : variants) {
    auto a = call("POST", "/api/auth/logout", h);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"({"ok":true})");
  }
  EXPECT_EQ(call("GET", "/api/auth/me", bearer(first)).status, 401u);
  // Two logins of one account are separate sessions, so ending the first leaves the second alive.
  EXPECT_EQ(call("GET", "/api/auth/me", bearer(second)).status, 200u);
}

// Two pupil sessions each name a code, but only one is the session the code's row is bound to.
// Logout has to compare the digest of the presented token with active_token before it clears the
// row.
TEST_P(SignIn, PupilLogoutReleasesItsCodeOnlyWhileBoundToIt) {
  std::string teacher = add_account("Kim", {"teacher"});
  sync(db->create_group("group-1", "7b", teacher, "2024-01-01T00:00:00Z"));
  for (const char* code : {"K7M2P9QX", "H3N8R2TW"})
    sync(db->create_invite_code(code, "group-1", teacher, "2024-01-01T00:00:00Z", std::nullopt, std::nullopt,
                                "individual", ""));
  using kw::auth::service::token_digest;
  // The padded lower-case code must be normalised in the session, or logout would not find the row
  // K7M2P9QX.
  std::string mine = pupil_session(" k7m2p9qx ");
  ASSERT_TRUE(sync(db->bind_individual_session("K7M2P9QX", "", token_digest(mine), "Mia", "c")));
  std::string other = pupil_session("H3N8R2TW");
  std::string newer = token_digest("qz_someone_else");
  // This row is bound to a digest that belongs to nobody's session here, as if a later pupil had
  // taken over the code from other.
  ASSERT_TRUE(sync(db->bind_individual_session("H3N8R2TW", "", newer, "Ben", "d")));

  EXPECT_EQ(call("POST", "/api/auth/logout", bearer(mine)).status, 200u);
  EXPECT_EQ(call("POST", "/api/auth/logout", bearer(other)).status, 200u);
  EXPECT_EQ(sync(db->get_invite_code("K7M2P9QX"))->active_token, "");
  // The session of other ends, but the newer binding stays untouched.
  EXPECT_EQ(sync(db->get_invite_code("H3N8R2TW"))->active_token, newer);
  EXPECT_THROW(state.auth->session_info(mine), kw::auth::service::AuthError);
}

// Supplies the backends as test parameters. A TEST_P suite without an instantiation has nothing to
// run with.
KW_BOTH_BACKENDS(SignIn);


// ---- Pupil entry by code

using kw::auth::service::token_digest;
using Json = nlohmann::ordered_json;

class Redeem : public test::RedeemTest {};
KW_BOTH_BACKENDS(Redeem);

TEST_P(Redeem, AnswersTheNewPupilSessionInSortedKeys) {
  add_code("CLASS222", "shared");
  // Code, nickname and avatar are cleaned in different ways: the code loses blanks and hyphens and
  // is upper-cased, the nickname keeps its case, and the avatar is trimmed and lower-cased.
  auto a = redeem("  cl-ass 222 ", "  Fuchs  ", " C ");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.keys(), (std::vector<std::string>{"avatar_id", "group_id", "kind", "role", "token", "username"}));
  auto j = a.json();
  EXPECT_EQ(j["avatar_id"], "c");
  EXPECT_EQ(j["group_id"], "g-1");
  EXPECT_EQ(j["kind"], "student");
  EXPECT_EQ(j["role"], "student");
  EXPECT_EQ(j["username"], "Fuchs");
  std::string token = j["token"];
  auto info = state.auth->session_info(token);
  EXPECT_TRUE(info.is_student);
  // Only a session from an individual code remembers it, because only such a code has to be
  // released at logout.
  EXPECT_EQ(info.code, std::nullopt) << "a class-code pupil carries no code";
  EXPECT_EQ(row("CLASS222").use_count, 1);
  EXPECT_EQ(row("CLASS222").active_token, "");

  EXPECT_EQ(post_json("/api/auth/redeem", R"({"code":"CLASS222","nickname":"Ben","extra":[1]})").json()["avatar_id"],
            "a")
      << "the avatar defaults to a; other keys are skipped";
  EXPECT_EQ(post_json("/api/auth/redeem", R"(["CLASS222","Ola","r"])").status, 200u);
}

TEST_P(Redeem, RefusesInTheOrderOfItsChecks) {
  // Expired as well as revoked, so the expected message settles which of the two checks comes
  // first.
  add_code("REVOKED2", "shared", 1, "2020-01-01T00:00:00Z");
  sync(db->revoke_invite_code("REVOKED2"));
  // The offset puts this expiry at 22:00 UTC on the last day of 2019, so stored times need not end
  // in Z.
  add_code("EXPIRED2", "individual", {}, "2020-01-01T00:00:00+02:00");
  add_code("USEDUP22", "shared", 1);
  execute(*db, db::Sql{"UPDATE invite_codes SET use_count = 1 WHERE code = 'USEDUP22'"});
  add_code("INDI2222", "individual", 1);
  execute(*db, db::Sql{"UPDATE invite_codes SET use_count = 5 WHERE code = 'INDI2222'"});
  struct Case {
    std::string code;
    std::string nickname;
    std::string avatar;
    unsigned status;
    std::string message;
  };
  const std::string no_code = "Diesen Code gibt es nicht. Bitte die Eingabe pr\u00fcfen.";
  // Rows that fail on the code carry an empty nickname and avatar on purpose: the code's message
  // must win over theirs. The INDI2222 rows have a usable code and then break one field at a time.
  const Case cases[] = {
      {" \t ", "", "", 404, no_code},
      {"--", "Mia", "a", 404, no_code},
      {"NOPE2222", "", "", 404, no_code},
      {"REVOKED2", "", "", 400, "Dieser Code wurde zur\u00fcckgezogen. Bitte die Lehrkraft nach einem neuen fragen."},
      {"EXPIRED2", "", "", 400, "Dieser Code ist abgelaufen. Bitte die Lehrkraft nach einem neuen fragen."},
      {"USEDUP22", "", "", 400, "Dieser Klassencode ist aufgebraucht. Die Lehrkraft kann einen neuen erzeugen."},
      {"INDI2222", " ", "a", 400, "Bitte einen Spitznamen mit 1 bis 24 Zeichen w\u00e4hlen."},
      {"INDI2222", std::string(25, 'x'), "a", 400, "Bitte einen Spitznamen mit 1 bis 24 Zeichen w\u00e4hlen."},
      {"INDI2222", "Mia", "s", 400, "Diese Spielfigur gibt es nicht."},
      {"INDI2222", "Mia", "ab", 400, "Diese Spielfigur gibt es nicht."},
      {"INDI2222", "Mia", "", 400, "Diese Spielfigur gibt es nicht."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + "/" + c.nickname + "/" + c.avatar);
    auto a = redeem(c.code, c.nickname, c.avatar);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.message);
  }
  // No refusal may leave a session behind, and the next line checks that a refused entry does not
  // raise the use count either.
  EXPECT_EQ(state.auth->session_count(), 0u);
  EXPECT_EQ(row("USEDUP22").use_count, 1);

  std::string umlauts;
  // Twenty-four two-byte characters make 48 bytes, which pass because the limit of 24 counts
  // characters.
  for (int i = 0; i < 24; ++i) umlauts += "\u00fc";
  EXPECT_EQ(redeem("INDI2222", umlauts, "a").status, 200u) << "no use limit for an individual code";
}

TEST_P(Redeem, UnreadableBodiesAreNotCounted) {
  for (int i = 0; i < 100; ++i) {
    auto a = post_json("/api/auth/redeem", R"({"code":5,"nickname":"Mia"})", {{"x-real-ip", "10.0.0.7"}});
    ASSERT_EQ(a.status, 422u);
  }
  for (const char* body : {R"({"code":null,"nickname":"Mia"})", R"({"nickname":"Mia"})", R"(["A"])",
                           R"({"code":"A","nickname":"Mia","avatar_id":null})"})
    EXPECT_EQ(post_json("/api/auth/redeem", body).status, 422u) << body;
  // After a hundred unreadable bodies from this address, more than its ninety entries, a readable
  // one is still looked up.
  EXPECT_EQ(redeem("NOPE2222", "Mia", "a", {{"x-real-ip", "10.0.0.7"}}).status, 404u);
}

// An entry is counted twice, once under its address and once under the typed code. Each part of
// the test varies one of them so that only the other can reach ninety.
TEST_P(Redeem, TheNinetyFirstEntryFromOneAddressIsRefused) {
  // Without this the forwarding headers would be ignored and all requests would count under the
  // same peer.
  behind_trusted_proxy();
  test::LogCapture log;
  ASSERT_THAT(entry_statuses(90, [&](int i) {
                return entry("NOPE" + std::to_string(1000 + i), "Mia", "a", {{"x-forwarded-for", "1.2.3.4, 10.0.0.9"}});
              }),
              Each(404u));
  auto refused = redeem("NOPE9999", "Mia", "a", {{"x-real-ip", "10.0.0.9"}});
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.");
  auto lines = log.matching("redeem rejected");
  // The ninety unknown codes before it wrote no such line. Only the refusal by the limiter is
  // logged this way.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(test::without_time(lines[0]).starts_with("WARN http{")) << lines[0];
  EXPECT_THAT(lines[0], HasSubstr("}: kompasswerft::api::auth: redeem rejected reason=\"rate limited\""));
  EXPECT_EQ(redeem("NOPE9999", "Mia", "a", {{"x-real-ip", "10.0.0.10"}}).status, 404u) << "another address";

  // Whatever the addresses, the typed code is a key of its own: trimmed and
  // upper-cased, inner blanks kept.
  ASSERT_THAT(entry_statuses(90, [&](int i) {
                return entry(" ab cd ", "Mia", "a", {{"x-real-ip", "10.1.0." + std::to_string(i)}});
              }),
              Each(404u));
  EXPECT_EQ(redeem("AB CD", "Mia", "a", {{"x-real-ip", "10.2.0.1"}}).status, 429u);
  // Sent from the same address as the refused request above, so the 429 there came from the code.
  // Without its blank the code is another key.
  EXPECT_EQ(redeem("ABCD", "Mia", "a", {{"x-real-ip", "10.2.0.1"}}).status, 404u);

  // Without a forwarding header the proxy itself is the client.
  ASSERT_THAT(entry_statuses(90, [&](int i) { return entry("NOPE" + std::to_string(2000 + i)); }), Each(404u));
  EXPECT_EQ(redeem("NOPE9998").status, 429u);
}

// The holder of an individual code is displaced by the next entry, and
// logging out releases the code only for its current holder.
TEST_P(Redeem, AnIndividualCodeFollowsItsLatestHolder) {
  add_code("INDI2222", "individual", 1);
  add_code("CLASS222", "shared");
  std::string mia = redeem("indi2222", "Mia", "b").json()["token"];
  EXPECT_EQ(state.auth->session_info(mia).code, "INDI2222");
  // The row holds only a digest. Logout and displacement can therefore recognise a token, but the
  // token cannot be read from the database.
  EXPECT_EQ(row("INDI2222").active_token, token_digest(mia));
  EXPECT_NE(row("INDI2222").active_token.find("qz_"), 0u) << "the row keeps no token";

  // A refused entry leaves the holder inside.
  EXPECT_EQ(redeem("INDI2222", "  ", "b").status, 400u);
  EXPECT_TRUE(live(mia));
  EXPECT_EQ(row("INDI2222").active_token, token_digest(mia));

  std::string ben = redeem("INDI2222", "Ben", "D").json()["token"];
  EXPECT_FALSE(live(mia));
  auto bound = row("INDI2222");
  EXPECT_EQ(bound.active_token, token_digest(ben));
  EXPECT_EQ(bound.bound_nickname, "Ben");
  EXPECT_EQ(bound.bound_avatar_id, "d");
  // The limit of 1 does not stop the second entry: an individual code is counted but not limited,
  // and each entry replaces the one before.
  EXPECT_EQ(bound.use_count, 2);

  EXPECT_EQ(call("POST", "/api/auth/logout", bearer(mia)).body, R"({"ok":true})");
  // Mia's late logout must compare digests first. Clearing the row by code alone would release it
  // while Ben is still inside.
  EXPECT_EQ(row("INDI2222").active_token, token_digest(ben));
  std::string classmate = redeem("CLASS222", "Ola").json()["token"];
  call("POST", "/api/auth/logout", bearer(classmate));
  EXPECT_EQ(row("CLASS222").use_count, 1);
  call("POST", "/api/auth/logout", bearer(ben));
  EXPECT_EQ(row("INDI2222").active_token, "");
  EXPECT_EQ(row("INDI2222").bound_nickname, "Ben");
  EXPECT_EQ(redeem("INDI2222", "Mia").status, 200u) << "free again";
}

// Parallel requests over loopback: a use limit holds, and an entry racing
// a revocation never leaves a live session on the revoked code.
class RedeemInParallel : public test::RedeemTest {
 protected:
  void SetUp() override {
    RedeemTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before a server is started on a state that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    server = std::make_unique<test::InProcessServer>(router_with_web(state, std::nullopt, std::nullopt),
                                                     http::ServeOptions{}, 4);
    // This session counts in session_count, so the totals below are one higher than the number of
    // pupils.
    staff = staff_session(teacher, "Kim", "teacher");
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there is no server. Otherwise the
    // server must have stopped before the base cleans up the state its routes use.
    if (server) {
      server->begin_stop();
      server->wait_stopped();
    }
    RedeemTest::TearDown();
  }
  // Returns the status, or 0 when no response arrived. In that case reply is left as it was. An
  // empty token sends no authorization header.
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
  // Atomic because all entry threads raise them.
  std::atomic<int> ok{0}, used_up{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEntries; ++i) {
    // The index is captured by value since the loop changes it while threads run. The other
    // captures stay valid because every thread is joined before the test ends.
    threads.emplace_back([&, i] {
      std::string reply;
      int status = post("/api/auth/redeem", Json{{"code", "LIMIT555"}, {"nickname", "Kind " + std::to_string(i)}}.dump(),
                        "", &reply);
      if (status == 200) ++ok;
      // The text is checked as well as the status, because other refusals also answer 400. An
      // answer of any other kind raises neither counter and makes the sums below fail.
      if (status == 400 && reply.find("aufgebraucht") != std::string::npos) ++used_up;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 5);
  // With 24 entries and a limit of 5, exactly 19 must be refused. A check of the limit separate
  // from the increment could let two entries take the last use.
  EXPECT_EQ(used_up.load(), kEntries - 5);
  EXPECT_EQ(row("LIMIT555").use_count, 5);
  EXPECT_EQ(state.auth->session_count(), 6u) << "five pupils and the teacher";
}

TEST_P(RedeemInParallel, AnEntryRacingARevocationLeavesNoLiveSession) {
  // The order of the two requests is up to the scheduler, so the race is repeated with a fresh
  // code each time, RACE2000 to RACE2011.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::string code = "RACE" + std::to_string(2000 + round);
    add_code(code, "individual", 1);
    // With a holder already inside, the racing entry has a session to displace and the revocation
    // has one to end.
    std::string holder = redeem(code, "Alt").json()["token"];
    // Written only by the entry thread and read after its join. It stays empty when the entry was
    // refused.
    std::string entered;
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
    // The entry may come first and succeed, or lose to the revocation. Each of these answers is
    // accepted, since the rule concerns the sessions left afterwards.
    EXPECT_TRUE(entry_status == 200 || entry_status == 400 || entry_status == 401) << entry_status;
    // Holds in either order: the new entry displaces the holder, or the revocation ends the
    // session.
    EXPECT_FALSE(live(holder));
    if (!entered.empty()) {
      EXPECT_FALSE(live(entered)) << "a session on a revoked code";
    }
    auto r = row(code);
    EXPECT_TRUE(r.revoked);
    // The row may still carry a digest after the revocation, but no live session may match it.
    EXPECT_FALSE(state.auth->has_session_with_digest(r.active_token));
    // Also catches a session whose token never reached the client, which the check of entered
    // cannot see.
    EXPECT_EQ(state.auth->session_count(), 1u) << "the teacher alone";
  }
}

}  // namespace
}  // namespace kw::test::api_auth
