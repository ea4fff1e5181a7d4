#pragma once
// The one error every handler and guard answers with: a status and a message.
// Statuses 500 to 599 are logged with the message and answered with a fixed
// German text; below 500 the message reaches the client word for word.
#include <exception>
#include <string>

#include "http/response.hpp"

namespace kw::auth::service { class AuthError; }
namespace kw::content_store { class ContentStoreError; }
namespace kw::db { class DbError; }
namespace kw::domain::sign_in { class SignInError; }
namespace kw::domain::standing { class BlockedError; }
namespace kw::domain::rooms { class RoomError; }
namespace kw::domain::advisor { class AdvisorError; }
namespace kw::domain::users { class UserAdminError; }
namespace kw::domain::halls { class HallError; }
namespace kw::domain::career_worlds { class CareerWorldError; }
namespace kw::domain::assessment { class AssessmentError; }
namespace kw::domain::progress_submit { class ProgressError; }
namespace kw::domain::groups { class GroupError; }
namespace kw::domain::professions { class ProfessionError; }
namespace kw::domain::booth_media { class BoothMediaError; }
namespace kw::ai { class AiError; }
namespace kw::domain::ai_settings { class AiSettingsError; }
namespace kw::presence { class PresenceError; }

namespace kw::api {

class ApiError : public std::exception {
 public:
  ApiError(unsigned status, std::string message) : status(status), message(std::move(message)) {}

  static ApiError bad_request(std::string m) { return ApiError(400, std::move(m)); }
  static ApiError unauthorized(std::string m) { return ApiError(401, std::move(m)); }
  static ApiError forbidden(std::string m) { return ApiError(403, std::move(m)); }
  static ApiError payload_too_large(std::string m) { return ApiError(413, std::move(m)); }
  static ApiError too_many_requests(std::string m) { return ApiError(429, std::move(m)); }

  const char* what() const noexcept override { return message.c_str(); }

  // {"error": message} with the status; for 5xx the ERROR event "request
  // failed" is written in the current request span and the client gets the
  // fixed text instead.
  http::Response into_response() const;

  unsigned status;
  std::string message;
};

// The one conversion of each module's error into its answer. Handlers let
// these errors pass; the handler adapter's answer_failure converts them.
//
// InvalidSession 401, InvalidNickname/InvalidAvatar/BadRequest 400, Internal
// 500; the message is the error's text.
ApiError to_api_error(const auth::service::AuthError& error);
// 500 with the error's text (which only reaches the log).
ApiError to_api_error(const db::DbError& error);
// NotFound 404 "scene package not found for hash <carried>"; Root and Io 500
// with the error's text (which only reaches the log).
ApiError to_api_error(const content_store::ContentStoreError& error);
// Forbidden 403, BadRequest 400, NotFound 404, Conflict 400, Db and Auth 500
// (their text reaches the log only); each with the error's text.
ApiError to_api_error(const domain::users::UserAdminError& error);
// 500 with the database error's text.
ApiError to_api_error(const domain::halls::HallError& error);
// NotFound 404, Invalid 400, Db 500, Store as the store's own answer.
ApiError to_api_error(const domain::career_worlds::CareerWorldError& error);
// TooManyAttempts 429, BadCredentials 401, Blocked 403; the error's text.
ApiError to_api_error(const domain::sign_in::SignInError& error);
// 403 with the error's text.
ApiError to_api_error(const domain::standing::BlockedError& error);
// Unauthorized 401, Forbidden 403, BadRequest 400; the error's text.
ApiError to_api_error(const domain::rooms::RoomError& error);
// BadRequest and Load 400 with the bare message, NotFound 404, Db 500.
ApiError to_api_error(const domain::assessment::AssessmentError& error);
// 400 with the broken rule's text.
ApiError to_api_error(const domain::progress_submit::ProgressError& error);
// Forbidden 403, BadRequest 400, NotFound 404, Db 500 (its text reaches the
// log only), Auth as the session error it carries; each with the error's text.
ApiError to_api_error(const domain::groups::GroupError& error);
// NotFound 404 "Diesen Beruf gibt es nicht: <slug>", BadRequest 400 with its
// message, Db 500 with the database error's text (which only reaches the log).
ApiError to_api_error(const domain::professions::ProfessionError& error);
// ProfessionNotFound 404 as above, NoMedia 404 "Zu diesem Beruf ist kein Bild
// hinterlegt.", BadRequest 400, Store as the store's error, Db 500.
ApiError to_api_error(const domain::booth_media::BoothMediaError& error);
// NotConfigured 400 "KI-Beratung ist nicht konfiguriert (AI_PROVIDER/AI_API_KEY)",
// BadRequest 400 with its message, Upstream 500 (its text reaches the log only).
ApiError to_api_error(const kw::ai::AiError& error);
// BadRequest 400 with its message, Db 500 with the database error's text.
ApiError to_api_error(const domain::ai_settings::AiSettingsError& error);
// 429 with the error's text.
ApiError to_api_error(const domain::advisor::AdvisorError& error);
// Nickname, avatar and phrase refusals 400 with the error's text; a full
// room 409 with the German text.
ApiError to_api_error(const presence::PresenceError& error);

// The fixed text of every server error.
inline constexpr const char* kServerErrorText =
    "Auf dem Server ist ein Fehler aufgetreten. Bitte sp\u00e4ter erneut versuchen.";

// The JSON error body {"error":"..."}: compact, non-ASCII as UTF-8 (invalid
// UTF-8 replaced by U+FFFD), quotes, backslashes and control characters escaped.
std::string error_body(std::string_view message);

}  // namespace kw::api
