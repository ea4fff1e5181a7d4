// Pupil entry by code, and the pupil's logout, through the full route table
// on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/redeem_fixture.hpp"
#include "support/log_capture.hpp"

namespace kw::api::auth {
namespace {

using kw::auth::service::token_digest;
using db::test::execute;
using test::sync;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Each test gets the fixture's state and database and drives the routes through its helpers. The
// tests check the answer together with what it leaves behind: the session in state.auth and the
// invite code row.
class Redeem : public test::RedeemTest {};
KW_BOTH_BACKENDS(Redeem);

TEST_P(Redeem, AnswersTheNewPupilSessionInSortedKeys) {
  add_code("CLASS222", "shared");
  // The typed code matches CLASS222 after blanks and hyphens are dropped and letters upper-cased.
  // The nickname is only trimmed, while the avatar is trimmed and lower-cased, so " C " comes back
  // as "c".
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
  EXPECT_EQ(info.code, std::nullopt) << "a class-code pupil carries no code";
  // A shared code counts its entries but is never bound to one pupil, so active_token stays empty.
  EXPECT_EQ(row("CLASS222").use_count, 1);
  EXPECT_EQ(row("CLASS222").active_token, "");

  EXPECT_EQ(post_json("/api/auth/redeem", R"({"code":"CLASS222","nickname":"Ben","extra":[1]})").json()["avatar_id"],
            "a")
      << "the avatar defaults to a; other keys are skipped";
  // The array form is read by position: code, nickname, avatar.
  EXPECT_EQ(post_json("/api/auth/redeem", R"(["CLASS222","Ola","r"])").status, 200u);
}

TEST_P(Redeem, RefusesInTheOrderOfItsChecks) {
  // This code is revoked and also past its expiry, so its row in the table proves that revocation
  // is checked before expiry.
  add_code("REVOKED2", "shared", 1, "2020-01-01T00:00:00Z");
  sync(db->revoke_invite_code("REVOKED2"));
  add_code("EXPIRED2", "individual", {}, "2020-01-01T00:00:00+02:00");
  add_code("USEDUP22", "shared", 1);
  execute(*db, db::Sql{"UPDATE invite_codes SET use_count = 1 WHERE code = 'USEDUP22'"});
  add_code("INDI2222", "individual", 1);
  // The count of 5 is far above the limit of 1, yet the last entry of this test must succeed,
  // because the limit binds only shared codes.
  execute(*db, db::Sql{"UPDATE invite_codes SET use_count = 5 WHERE code = 'INDI2222'"});
  struct Case {
    std::string code;
    std::string nickname;
    std::string avatar;
    unsigned status;
    std::string message;
  };
  const std::string no_code = "Diesen Code gibt es nicht. Bitte die Eingabe pr\u00fcfen.";
  // The code rows leave nickname and avatar empty, which would be refused too. Getting the code's
  // message there shows that the code is judged before the other two fields.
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
  EXPECT_EQ(state.auth->session_count(), 0u);
  EXPECT_EQ(row("USEDUP22").use_count, 1);

  // Each umlaut takes two bytes in UTF-8, so this name has 24 characters but 48 bytes. It passes
  // only if the length is counted in characters.
  std::string umlauts;
  for (int i = 0; i < 24; ++i) umlauts += "\u00fc";
  EXPECT_EQ(redeem("INDI2222", umlauts, "a").status, 200u) << "no use limit for an individual code";
}

TEST_P(Redeem, UnreadableBodiesAreNotCounted) {
  // One hundred requests exceed the limit of ninety. The readable request at the end must still
  // get 404 and not 429, which shows that the 422 answers used up nothing.
  for (int i = 0; i < 100; ++i) {
    auto a = post_json("/api/auth/redeem", R"({"code":5,"nickname":"Mia"})", {{"x-real-ip", "10.0.0.7"}});
    ASSERT_EQ(a.status, 422u);
  }
  // A missing avatar falls back to a default, but an explicit null is refused like any other wrong
  // type.
  for (const char* body : {R"({"code":null,"nickname":"Mia"})", R"({"nickname":"Mia"})", R"(["A"])",
                           R"({"code":"A","nickname":"Mia","avatar_id":null})"})
    EXPECT_EQ(post_json("/api/auth/redeem", body).status, 422u) << body;
  EXPECT_EQ(redeem("NOPE2222", "Mia", "a", {{"x-real-ip", "10.0.0.7"}}).status, 404u);
}

TEST_P(Redeem, TheNinetyFirstEntryFromOneAddressIsRefused) {
  test::LogCapture log;
  for (int i = 0; i < 90; ++i) {
    // Every attempt types a different code, NOPE1000 to NOPE1089, so no single code comes near a
    // limit of its own.
    auto a = redeem("NOPE" + std::to_string(1000 + i), "Mia", "a", {{"x-forwarded-for", "1.2.3.4, 10.0.0.9"}});
    ASSERT_EQ(a.status, 404u) << i;
  }
  auto refused = redeem("NOPE9999", "Mia", "a", {{"x-real-ip", "10.0.0.9"}});
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.");
  auto lines = log.matching("redeem rejected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(test::without_time(lines[0]).starts_with("WARN http{")) << lines[0];
  EXPECT_THAT(lines[0], HasSubstr("}: kompasswerft::api::auth: redeem rejected reason=\"rate limited\""));
  EXPECT_EQ(redeem("NOPE9999", "Mia", "a", {{"x-real-ip", "10.0.0.10"}}).status, 404u) << "another address";

  // Without an address, the typed code is the key: trimmed and upper-cased,
  // inner blanks kept.
  for (int i = 0; i < 90; ++i) ASSERT_EQ(redeem(" ab cd ").status, 404u) << i;
  EXPECT_EQ(redeem("AB CD").status, 429u);
  // The lookup ignores inner blanks but the limiter does not: "AB CD" is spent after ninety tries,
  // while "ABCD" has its own count and still gets 404.
  EXPECT_EQ(redeem("ABCD").status, 404u);
}

// The holder of an individual code is displaced by the next entry, and
// logging out releases the code only for its current holder.
TEST_P(Redeem, AnIndividualCodeFollowsItsLatestHolder) {
  add_code("INDI2222", "individual", 1);
  add_code("CLASS222", "shared");
  std::string mia = redeem("indi2222", "Mia", "b").json()["token"];
  // The session stores the code in its normal form, although it was typed in lower case.
  EXPECT_EQ(state.auth->session_info(mia).code, "INDI2222");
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
  // Only the entries of Mia and Ben count. The refused blank nickname between them added nothing.
  EXPECT_EQ(bound.use_count, 2);

  // Mia's session has already ended, so her logout answers ok and must not clear the binding that
  // now belongs to Ben.
  EXPECT_EQ(call("POST", "/api/auth/logout", bearer(mia)).body, R"({"ok":true})");
  EXPECT_EQ(row("INDI2222").active_token, token_digest(ben));
  std::string classmate = redeem("CLASS222", "Ola").json()["token"];
  call("POST", "/api/auth/logout", bearer(classmate));
  // Logging out does not give a use back to a class code.
  EXPECT_EQ(row("CLASS222").use_count, 1);
  call("POST", "/api/auth/logout", bearer(ben));
  EXPECT_EQ(row("INDI2222").active_token, "");
  // Release clears only the active token. The last nickname stays on the row.
  EXPECT_EQ(row("INDI2222").bound_nickname, "Ben");
  EXPECT_EQ(redeem("INDI2222", "Mia").status, 200u) << "free again";
}

}  // namespace
}  // namespace kw::api::auth
