/*
 * Checks how errors become HTTP answers, in two steps. The to_api_error overloads turn errors of
 * the domain, auth, presence, AI, database and store layers into an ApiError with a status and a
 * message, and into_response() turns that into a JSON body. The conversion keeps the internal text
 * even for a 500; the response step replaces it with a general sentence and writes the real cause
 * to the log. The ApiErrorOf tests therefore compare status and message directly, while the
 * ApiError tests look at the body and the captured log.
 */
#include <gtest/gtest.h>

#include "ai/provider.hpp"
#include "api/error.hpp"
#include "auth/service.hpp"
#include "content_store/store.hpp"
#include "db/error.hpp"
#include "domain/booth_media.hpp"
#include "domain/advisor.hpp"
#include "domain/professions.hpp"
#include "domain/rooms.hpp"
#include "domain/sign_in.hpp"
#include "domain/standing.hpp"
#include "domain/users.hpp"
#include "presence/presence.hpp"
#include "support/in_process_server.hpp"

namespace kw::test::api_error {
using namespace kw::api;
namespace {

// The line between shown and hidden text runs at status 500: 499 still sends its own message,
// while 500 and 599 send the general sentence and are logged.
TEST(ApiError, AnswersJsonAndHidesServerErrors) {
  test::LogCapture logs;
  struct Case {
    ApiError error;
    unsigned status;
    const char* body;
    bool logged;
  };
  const Case cases[] = {
      {ApiError::bad_request("kaputt"), 400, R"({"error":"kaputt"})", false},
      {ApiError::unauthorized("u"), 401, R"({"error":"u"})", false},
      {ApiError::forbidden("f"), 403, R"({"error":"f"})", false},
      {ApiError(404, ""), 404, R"({"error":""})", false},
      {ApiError::payload_too_large("Die Anfrage ist zu gro\u00df."), 413, "{\"error\":\"Die Anfrage ist zu gro\u00df.\"}", false},
      {ApiError::too_many_requests("t"), 429, R"({"error":"t"})", false},
      {ApiError(499, "own text"), 499, R"({"error":"own text"})", false},
      {ApiError(400, "a \"q\" \\ b\nc\t\x01\x7f"), 400, R"({"error":"a \"q\" \\ b\nc\t\u0001)" "\x7f\"}", false},
      {ApiError(400, "bad \xff byte"), 400, "{\"error\":\"bad \xEF\xBF\xBD byte\"}", false},
      {ApiError(500, "db down"), 500, "{\"error\":\"Auf dem Server ist ein Fehler aufgetreten. Bitte sp\u00e4ter erneut versuchen.\"}", true},
      {ApiError(599, "odd"), 599, "{\"error\":\"Auf dem Server ist ein Fehler aufgetreten. Bitte sp\u00e4ter erneut versuchen.\"}", true},
  };
  for (const auto& c : cases) {
    // Taken before into_response(), because that call writes the log line. Comparing with the
    // earlier count checks each case by itself although the capture keeps the lines of all cases.
    auto before = logs.matching("request failed").size();
    auto res = c.error.into_response();
    EXPECT_EQ(res.status, c.status) << c.error.message;
    EXPECT_EQ(res.headers.get("content-type"), "application/json");
    // The body comes as a pointer, so the test has to stop here on null before the next line reads
    // through it.
    ASSERT_NE(res.text_body(), nullptr);
    EXPECT_EQ(*res.text_body(), c.body) << c.error.message;
    EXPECT_EQ(logs.matching("request failed").size(), before + (c.logged ? 1 : 0)) << c.error.message;
  }
  auto lines = logs.matching("request failed");
  // Two of the cases are logged, the 500 and the 599, in table order; the fixed indices below
  // depend on that.
  ASSERT_EQ(lines.size(), 2u);
  // The log line must hold the text that the client did not get, together with the status and its
  // standard reason.
  EXPECT_NE(lines[0].find("kompasswerft::api::error: request failed status=500 Internal Server Error cause=\"db down\""),
            std::string::npos)
      << lines[0];
  // 599 has no registered reason phrase, so the log shows a placeholder and still names the
  // number.
  EXPECT_NE(lines[1].find("status=599 <unknown status code>"), std::string::npos) << lines[1];
}

// A database outage fails every request with one cause: each still gets
// its answer, the log gets the first line of each cause only (the count of
// the rest follows at most once per interval).
TEST(ApiError, RepeatedServerErrorsOfOneCauseLogOnce) {
  test::LogCapture logs;
  // The two causes alternate, giving 200 failures in all. A filter that merely compared with the
  // previous line would log every one of them, so repeats have to be remembered per cause.
  for (int i = 0; i < 100; ++i) {
    for (const char* cause : {"the database did not answer within 10000 ms", "store gone"}) {
      auto res = ApiError(500, cause).into_response();
      EXPECT_EQ(res.status, 500);
    }
  }
  // The same text as before but with another status. It must be logged again, so the status is
  // part of what makes a cause distinct.
  auto res = ApiError(503, "store gone").into_response();
  EXPECT_EQ(res.status, 503);
  auto lines = logs.matching("request failed");
  // Of 201 failures three lines remain: the timeout with 500, "store gone" with 500 and "store
  // gone" with 503, in the order of their first appearance.
  ASSERT_EQ(lines.size(), 3u);
  // ends_with also checks that nothing, such as a count of repeats, follows the cause on its first
  // line.
  EXPECT_TRUE(lines[0].ends_with("cause=\"the database did not answer within 10000 ms\"")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("status=500 Internal Server Error cause=\"store gone\"")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("status=503 Service Unavailable cause=\"store gone\"")) << lines[2];
}

// A conflict answers 400 here, not 409, so a client has to tell a taken username from other bad
// requests by the text. Wrapped database and auth failures become 500.
TEST(ApiErrorOf, UserAdminErrorsAnswerWithTheirStatusAndText) {
  using domain::users::UserAdminError;
  struct Case {
    UserAdminError error;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {UserAdminError::forbidden("cannot block yourself"), 403, "cannot block yourself"},
      {UserAdminError::bad_request("missing user_id"), 400, "missing user_id"},
      {UserAdminError::not_found("user not found"), 404, "user not found"},
      {UserAdminError::conflict("username already taken"), 400, "username already taken"},
      {UserAdminError::db(db::DbError::with_message("missing user fields")), 500, "missing user fields"},
      {UserAdminError::auth(auth::service::AuthError::internal("hasher failed")), 500, "hasher failed"},
  };
  for (const auto& c : cases) {
    auto api = to_api_error(c.error);
    // The status alone would not say which case failed, so the source error is printed with it.
    EXPECT_EQ(api.status, c.status) << c.error.debug_string();
    EXPECT_EQ(api.message, c.message);
  }
}

// An expired session is the one case here that answers 401; a bad nickname or avatar is the
// caller's input and gets 400. The internal text is still in the message at this point.
TEST(ApiErrorOf, AuthErrorsAnswerWithTheirStatusAndText) {
  using kw::auth::service::AuthError;
  struct Case {
    AuthError error;
    unsigned status;
    std::string text;
  } cases[] = {
      {AuthError::invalid_session(), 401, "Die Sitzung ist abgelaufen. Bitte neu anmelden."},
      {AuthError::invalid_nickname(), 400, "Bitte einen Spitznamen mit 1 bis 24 Zeichen w\u00e4hlen."},
      {AuthError::invalid_avatar(), 400, "Diese Spielfigur gibt es nicht."},
      {AuthError::bad_request("missing group_id"), 400, "missing group_id"},
      {AuthError::internal("join ticket store full"), 500, "join ticket store full"},
  };
  for (const auto& c : cases) {
    auto e = to_api_error(c.error);
    EXPECT_EQ(e.status, c.status) << c.error.debug_string();
    EXPECT_EQ(e.message, c.text);
  }
}

// A full room is the one refusal here with 409, because the request itself was valid. The unknown
// phrase puts the given id into its text: "x" gives "unknown phrase_id: x".
TEST(ApiErrorOf, PresenceRefusalsAnswerWithTheirStatusAndText) {
  using presence::PresenceError;
  struct Case {
    PresenceError error;
    unsigned status;
    std::string text;
  } cases[] = {
      {PresenceError::invalid_nickname(), 400, "invalid nickname"},
      {PresenceError::invalid_avatar(), 400, "invalid avatar_id"},
      {PresenceError::unknown_phrase("x"), 400, "unknown phrase_id: x"},
      {PresenceError::room_full(), 409, "Dieser Raum ist voll. Bitte sp\u00e4ter erneut versuchen."},
  };
  for (const auto& c : cases) {
    auto e = to_api_error(c.error);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.message, c.text);
  }
}

TEST(ApiErrorOf, SignInAndStoreErrors) {
  using domain::sign_in::SignInError;
  // Each pair holds the converted error first and the expected one second. The database error
  // carries further detail, "short write", but the message must be the first text alone.
  const std::pair<ApiError, ApiError> cases[] = {
      {to_api_error(SignInError::too_many_attempts()),
       ApiError(429, "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.")},
      {to_api_error(SignInError::bad_credentials()), ApiError(401, "Benutzername oder Passwort ist falsch.")},
      {to_api_error(SignInError::blocked()), ApiError(403, domain::sign_in::kAccountBlocked)},
      {to_api_error(db::DbError::sql("disk I/O error", {}, {"short write"})), ApiError(500, "disk I/O error")},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got.status, want.status) << want.message;
    EXPECT_EQ(got.message, want.message);
  }
}

// Covers refusals that keep their own text and those with a fixed one. A room refusal carries what
// the caller passed in, while the question limit and the unconfigured AI provider take no argument
// and answer with a set sentence.
TEST(ApiErrorOf, RoomStandingAndAdvisorErrors) {
  using domain::rooms::RoomError;
  using kw::ai::AiError;
  // An upstream failure answers 500 even when its text begins with 503: the provider's status
  // stays part of the message and does not become our own.
  const std::pair<ApiError, ApiError> cases[] = {
      {to_api_error(RoomError::unauthorized("invalid or expired session")), ApiError(401, "invalid or expired session")},
      {to_api_error(RoomError::forbidden("o")), ApiError(403, "o")},
      {to_api_error(RoomError::bad_request("staff must join a group room id (not hub)")),
       ApiError(400, "staff must join a group room id (not hub)")},
      {to_api_error(domain::standing::BlockedError("account is blocked")), ApiError(403, "account is blocked")},
      {to_api_error(domain::advisor::AdvisorError::too_many_questions()),
       ApiError(429, "Zu viele Fragen an ZORVA. Bitte in ein paar Minuten erneut versuchen.")},
      {to_api_error(AiError::not_configured()), ApiError(400, kw::ai::kNotConfiguredText)},
      {to_api_error(AiError::bad_request("messages required")), ApiError(400, "messages required")},
      {to_api_error(AiError::upstream("503 Service Unavailable: length 4")),
       ApiError(500, "503 Service Unavailable: length 4")},
  };
  // The pairs are compared by status and message, and the expected text is printed when a status
  // differs, since the table has no case names.
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got.status, want.status) << want.message;
    EXPECT_EQ(got.message, want.message);
  }
}

TEST(ApiErrorOf, ProfessionAndBoothImageErrors) {
  using domain::booth_media::BoothMediaError;
  using domain::professions::ProfessionError;
  using content_store::ContentStoreError;
  // One database error for both wrappers, so that professions and booth images are shown to treat
  // it alike: 500 with "database is locked", without the detail "busy".
  const auto db_error = db::DbError::sql("database is locked", {}, {"busy"});
  // For a wrapped store error the inner kind decides the status: a missing file gives 404, another
  // I/O failure gives 500. The text of the missing file comes from the store and speaks of a scene
  // package even for the image key "media/ab.png". An unknown profession gives the same 404 and
  // sentence from both error types.
  const std::pair<ApiError, ApiError> cases[] = {
      {to_api_error(ProfessionError::not_found("maler")), ApiError(404, "Diesen Beruf gibt es nicht: maler")},
      {to_api_error(ProfessionError::bad_request("slug is required")), ApiError(400, "slug is required")},
      {to_api_error(ProfessionError::db(db_error)), ApiError(500, "database is locked")},
      {to_api_error(BoothMediaError::profession_not_found("maler")), ApiError(404, "Diesen Beruf gibt es nicht: maler")},
      {to_api_error(BoothMediaError::no_media()), ApiError(404, "Zu diesem Beruf ist kein Bild hinterlegt.")},
      {to_api_error(BoothMediaError::bad_request("empty image body")), ApiError(400, "empty image body")},
      {to_api_error(BoothMediaError::db(db_error)), ApiError(500, "database is locked")},
      {to_api_error(BoothMediaError::store(ContentStoreError::not_found("media/ab.png"))),
       ApiError(404, "scene package not found for hash media/ab.png")},
      {to_api_error(BoothMediaError::store(ContentStoreError::io_other("disk full"))), ApiError(500, "disk full")},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got.status, want.status) << want.message;
    EXPECT_EQ(got.message, want.message);
  }
}

}  // namespace
}  // namespace kw::test::api_error
