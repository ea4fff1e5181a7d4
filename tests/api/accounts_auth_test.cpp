// Staff sign-in, "me" and logout, and the header helpers they rest on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.hpp"
#include "support/log_capture.hpp"

namespace kw::api::auth {
namespace {

using test::sync;
using ::testing::HasSubstr;

// Adds the pairs one by one in list order, so a case can give the same header twice and test which
// of the two is used.
http::Headers headers_of(const test::HeaderList& list) {
  http::Headers h;
  for (auto& [k, v] : list) h.add(k, v);
  return h;
}

// A value holding \x01 or a non-ASCII letter counts as no header at all, though a tab is accepted
// as a blank. The scheme must match with its capital letter and the blank after it, and what
// follows is trimmed. "Bearer" alone therefore fails at the scheme, while "Bearer" followed by
// blanks and a tab passes it and fails as an empty token. Of two headers the first is read.
TEST(BearerToken, TakesTheTokenAfterTheExactScheme) {
  struct Case {
    test::HeaderList headers;
    // The expected return value when ok is true, otherwise the expected error message.
    std::string token_or_error;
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
    try {
      EXPECT_EQ(bearer_token(headers_of(c.headers)), c.token_or_error);
      // Reached only when bearer_token returned, so a row that should have been refused fails
      // here.
      EXPECT_TRUE(c.ok);
    } catch (const ApiError& e) {
      // The counterpart: a row that should have given a token fails here when it is refused.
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

// The sign-ins below rely on add_account setting the password "correct horse" when a test names no
// other.
class SignIn : public test::ApiTest {
 protected:
  // Without a value for remember the member is left out of the body altogether, which tests the
  // server's default and not an explicit false.
  test::Answer login(std::string username, std::string password, std::optional<bool> remember = std::nullopt,
                     test::HeaderList headers = {}) {
    nlohmann::json body{{"username", username}, {"password", password}};
    if (remember) body["remember_me"] = *remember;
    return post_json("/api/auth/login", body.dump(), std::move(headers));
  }
  // Compares with the stored spelling, so "kim" would not find "Kim". An unknown name gives an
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
  // Letter case and outer blanks do not matter for finding the account, but the answer has to
  // carry the stored spelling "Kim Lehrer".
  auto a = login("  kIM lehrer ", "correct horse");
  ASSERT_EQ(a.status, 200u) << a.body;
  // Comparing vectors checks the order of the members as well as their names.
  EXPECT_EQ(a.keys(),
            (std::vector<std::string>{"expires_in_secs", "kind", "remember_me", "role", "token", "user_id", "username"}));
  auto j = a.json();
  // 28800 seconds are eight hours, the lifetime when remember_me is not sent.
  EXPECT_EQ(j["expires_in_secs"], 28800);
  EXPECT_EQ(j["kind"], "staff");
  EXPECT_EQ(j["remember_me"], false);
  EXPECT_EQ(j["role"], "teacher");
  EXPECT_EQ(j["user_id"], id);
  EXPECT_EQ(j["username"], "Kim Lehrer");
  std::string token = j["token"];
  EXPECT_TRUE(token.starts_with("qz_"));
  EXPECT_NE(last_login("Kim Lehrer"), before);

  // Asks the session service directly, past the HTTP layer, whether the token leads to this
  // account.
  auto info = state.auth->session_info(token);
  EXPECT_EQ(info.user_id, id);
  EXPECT_EQ(info.role, "teacher");

  auto remembered = login("Kim Lehrer", "correct horse", true);
  // 2592000 seconds are 30 days of 86400 seconds each.
  EXPECT_EQ(remembered.json()["expires_in_secs"], 2592000);
  EXPECT_EQ(remembered.json()["remember_me"], true);
  EXPECT_NE(remembered.json()["token"], token);  // a second device beside the first

  // An account without teacher or admin role signs in as a student-role staff member.
  add_account("nur", {});
  auto plain = login("nur", "correct horse");
  EXPECT_EQ(plain.json()["role"], "student");
  EXPECT_EQ(plain.json()["kind"], "staff");
}

// An unknown name and a wrong password give the client the same status and text; the reason in the
// log tells them apart.
TEST_P(SignIn, RefusalsAnswerAndLogTheirReason) {
  // The last argument creates the account already blocked.
  add_account("Gesperrt", {"teacher"}, "correct horse", true);
  add_account("Ohne", {"teacher"});
  // Empties the stored hash behind the API's back. The "ohne" row then sends an empty password,
  // which must not count as a match for the empty hash.
  sync(db->with_connection([](db::Connection& c) {
    c.execute(db::Sql{"UPDATE users SET password_hash = '' WHERE username = 'Ohne'"});
  }));
  add_account("Kim", {"teacher"});
  test::LogCapture logs("info");
  struct Case {
    std::string username, password;
    unsigned status;
    // logged is the end of the expected log line, after the prefix that the rows share.
    std::string message, logged;
  };
  // A name without an account is logged as typed, blanks included, while a known one is logged in
  // its stored spelling: "KIM" becomes "Kim". The blocked row sends a wrong password and still
  // gets 403, so the block takes precedence over the password result.
  const Case cases[] = {
      {"  niemand ", "correct horse", 401, "Benutzername oder Passwort ist falsch.",
       "username=\"  niemand \" reason=\"unknown user\""},
      {"gesperrt", "falsch", 403, "Dieses Konto ist gesperrt. Bitte an die Administration wenden.",
       "username=\"Gesperrt\" reason=\"account blocked\""},
      {"ohne", "", 401, "Benutzername oder Passwort ist falsch.", "username=\"Ohne\" reason=\"wrong password\""},
      {"KIM", "Correct horse", 401, "Benutzername oder Passwort ist falsch.",
       "username=\"Kim\" reason=\"wrong password\""},
      {"", "x", 401, "Benutzername oder Passwort ist falsch.", "username=\"\" reason=\"unknown user\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    // Lines left from the previous row would break the count of exactly one below.
    logs.clear();
    auto a = login(c.username, c.password);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.message);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(test::without_time(logs.lines()[0]), "WARN kompasswerft::api::auth: login rejected " + c.logged);
    // The first row sends exactly this password, so the search would find it if it reached the
    // log.
    EXPECT_EQ(logs.lines()[0].find("correct horse"), std::string::npos);
  }
}

TEST_P(SignIn, LoggedNamesAreEscapedAndCut) {
  test::LogCapture logs("info");
  // 1 << 19 makes a name of 524288 letters, yet its log line has to stay below 400 bytes.
  login(std::string(1 << 19, 'x') + "\n", "pw");
  login("evil\nINFO forged line", "pw");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[0].size(), 400u);
  // The cut name ends in an ellipsis just before the closing quote, with 64 letters directly in
  // front of it.
  EXPECT_THAT(lines[0], HasSubstr(std::string(64, 'x') + "\u2026\""));
  // The line break is written as a backslash and an n, so the second half of the name cannot
  // appear as a log line of its own.
  EXPECT_THAT(lines[1], HasSubstr("username=\"evil\\nINFO forged line\""));
}

TEST_P(SignIn, LimitsAttemptsPerUserNameAndPerAddress) {
  add_account("Kim", {"teacher"});
  std::string before = last_login("Kim");
  // Odd rounds send "kim" and even ones " KIM ", so the ten attempts use up one limit only if both
  // spellings count as the same name.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login(i % 2 ? "kim" : " KIM ", "falsch").status, 401u) << i;
  // Opened after the ten failures, so the first captured line belongs to the eleventh attempt.
  test::LogCapture logs("info");
  // The password is right this time: a spent limit refuses even a valid sign-in, and the stored
  // login time stays as it was.
  auto refused = login("Kim", "correct horse");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.");
  EXPECT_EQ(test::without_time(logs.lines().at(0)),
            "WARN kompasswerft::api::auth: login rejected username=\"Kim\" reason=\"rate limited\"");
  EXPECT_EQ(last_login("Kim"), before);

  // One address, ten different names: the eleventh name is refused too,
  // while the same names from another address still count on their own.
  add_account("Pat", {"teacher"});
  test::HeaderList from_a{{"x-forwarded-for", "198.51.100.1, 203.0.113.7"}};
  // Ten different names spend the address while each name has a single attempt.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login("name" + std::to_string(i), "x", {}, from_a).status, 401u);
  // Pat has made no attempt yet, so this refusal can come from the address alone.
  EXPECT_EQ(login("Pat", "correct horse", {}, from_a).status, 429u);
  EXPECT_EQ(login("Pat", "correct horse", {}, {{"x-real-ip", "203.0.113.8"}}).status, 200u);
}

TEST_P(SignIn, UnreadableBodiesAreRefusedBeforeAnyCounting) {
  add_account("Kim", {"teacher"});
  struct Case {
    std::string content_type, body;
    unsigned status;
  };
  // A wrong content type gives 415 and broken JSON 400. Well-formed JSON with a missing, repeated
  // or wrongly typed member gives 422.
  const Case cases[] = {
      {"text/plain", R"({"username":"Kim","password":"x"})", 415},
      {"application/json", R"({"username":"Kim","password":)", 400},
      {"application/json", R"({"username":"Kim"})", 422},
      {"application/json", R"({"username":"Kim","password":"x","password":"y"})", 422},
      {"application/json", R"({"username":"Kim","password":"x","remember_me":"yes"})", 422},
  };
  test::HeaderList from_a{{"x-real-ip", "198.51.100.1"}};
  // Three rounds of five rows are 15 requests, more than the ten attempts after which a name or an
  // address is refused.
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
  // The body is compared as text, which also fixes the member order, the null group_id and the
  // empty avatar_id of a staff account.
  EXPECT_EQ(staff.body, R"({"avatar_id":"","group_id":null,"kind":"staff","role":"teacher","user_id":")" + id +
                            R"(","username":"Kim"})");

  // The role of sign-in stays in the session; the guards read the database instead.
  sync(db->set_user_role(id, "admin"));
  EXPECT_EQ(call("GET", "/api/auth/me", bearer(token)).json()["role"], "teacher");

  // This test stores no group or code, so the name, avatar and group of the answer come from the
  // pupil's session.
  auto pupil = call("GET", "/api/auth/me", bearer(pupil_session("K7M2P9QX")));
  EXPECT_EQ(pupil.body, R"({"avatar_id":"c","group_id":"group-1","kind":"student","role":"student","user_id":"",)"
                        R"("username":"Mia"})");

  EXPECT_EQ(call("GET", "/api/auth/me", bearer("qz_unknown")).error(), "Die Sitzung ist abgelaufen. Bitte neu anmelden.");
  EXPECT_EQ(call("GET", "/api/auth/me").error(), "missing Authorization bearer token");

  // Blocked after sign-in: 403 once, and the session is gone.
  sync(db->set_user_blocked(id, true));
  auto blocked = call("GET", "/api/auth/me", bearer(token));
  EXPECT_EQ(blocked.status, 403u);
  EXPECT_EQ(blocked.error(), "Dieses Konto ist gesperrt. Bitte an die Administration wenden.");
  // The 403 above ended the session, so the same token is now simply unknown.
  EXPECT_EQ(call("GET", "/api/auth/me", bearer(token)).status, 401u);
}

TEST_P(SignIn, LogoutAlwaysAnswersOkAndEndsOnlyThePresentedSession) {
  std::string id = add_account("Kim", {"teacher"});
  std::string first = login("kim", "correct horse").json()["token"];
  std::string second = login("kim", "correct horse").json()["token"];
  // No header, a foreign scheme, an unknown token, a live session, and that same session once it
  // has ended.
  const test::HeaderList variants[] = {{}, {{"authorization", "Basic x"}}, {{"authorization", "Bearer qz_gone"}},
                                       bearer(first), bearer(first)};
  for (const auto& h : variants) {
    auto a = call("POST", "/api/auth/logout", h);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"({"ok":true})");
  }
  EXPECT_EQ(call("GET", "/api/auth/me", bearer(first)).status, 401u);
  // The second session of the same account has to survive the logout of the first.
  EXPECT_EQ(call("GET", "/api/auth/me", bearer(second)).status, 200u);
}

TEST_P(SignIn, PupilLogoutReleasesItsCodeOnlyWhileBoundToIt) {
  std::string teacher = add_account("Kim", {"teacher"});
  sync(db->create_group("group-1", "7b", teacher, "2024-01-01T00:00:00Z"));
  for (const char* code : {"K7M2P9QX", "H3N8R2TW"})
    sync(db->create_invite_code(code, "group-1", teacher, "2024-01-01T00:00:00Z", std::nullopt, std::nullopt,
                                "individual", ""));
  using kw::auth::service::token_digest;
  // The code is given in lower case with blanks around it, while the stored one is "K7M2P9QX".
  // Logout has to match the two to release it.
  std::string mine = pupil_session(" k7m2p9qx ");
  // The code is bound to the digest of the token, not to the token itself, so the test computes
  // the same digest.
  ASSERT_TRUE(sync(db->bind_individual_session("K7M2P9QX", "", token_digest(mine), "Mia", "c")));
  std::string other = pupil_session("H3N8R2TW");
  // Stands for a later session that has taken over the second code, so the token in other no
  // longer matches what is bound there.
  std::string newer = token_digest("qz_someone_else");
  ASSERT_TRUE(sync(db->bind_individual_session("H3N8R2TW", "", newer, "Ben", "d")));

  EXPECT_EQ(call("POST", "/api/auth/logout", bearer(mine)).status, 200u);
  EXPECT_EQ(call("POST", "/api/auth/logout", bearer(other)).status, 200u);
  EXPECT_EQ(sync(db->get_invite_code("K7M2P9QX"))->active_token, "");
  // Logging out the older session must leave the newer binding in place; clearing it would cut off
  // whoever holds the code now.
  EXPECT_EQ(sync(db->get_invite_code("H3N8R2TW"))->active_token, newer);
  EXPECT_THROW(state.auth->session_info(mine), kw::auth::service::AuthError);
}

// A TEST_P body runs only when its suite is instantiated, so a further fixture class needs such a
// line too.
KW_BOTH_BACKENDS(SignIn);

}  // namespace
}  // namespace kw::api::auth
