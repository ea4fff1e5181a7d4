/*
 * Turns the errors of the modules into HTTP answers in two steps. An overload of to_api_error
 * picks a status and a text for one module's error, and ApiError::into_response builds the JSON
 * answer from them. Where an error wraps another module's error and hands it to that module's
 * overload, the wrapped error keeps its own status. The status picked here also decides who reads
 * the text: moving a case from 500 to a 4xx sends its text to clients.
 */
#include "api/error.hpp"

#include <fmt/format.h>

#include "ai/provider.hpp"
#include "auth/service.hpp"
#include "content_store/store.hpp"
#include "db/error.hpp"
#include "domain/advisor.hpp"
#include "domain/ai_settings_update.hpp"
#include "domain/assessment.hpp"
#include "domain/booth_media.hpp"
#include "domain/career_worlds.hpp"
#include "domain/halls.hpp"
#include "domain/professions.hpp"
#include "domain/progress_submit.hpp"
#include "domain/sign_in.hpp"
#include "domain/rooms.hpp"
#include "domain/standing.hpp"
#include "domain/groups.hpp"
#include "domain/users.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "presence/presence.hpp"

namespace kw::api {

namespace {

constexpr const char* kTarget = "kompasswerft::api::error";

}  // namespace

std::string error_body(std::string_view message) {
  // json::write supplies the surrounding quotes and the escaping, so the literals around it add
  // none: the message no "x" gives {"error":"no \"x\""}.
  return "{\"error\":" + json::write(std::string(message)) + "}";
}

http::Response ApiError::into_response() const {
  // The check covers the whole range 500 to 599 and not just 500, since the constructor takes any
  // number; with 499 or 600 the message would go out as it is.
  if (status >= 500 && status <= 599) {
    auto reason = http::reason_phrase(status);
    auto status_text = fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
    // An outage fails every request the same way: its first failure is
    // written, then one line per interval with the count of the rest. Never
    // destroyed: a request may still fail while the process ends.
    static log::Repeats& failures = *new log::Repeats;
    // Status and message are joined into one string, so failures that differ in either give
    // different strings; the newline keeps the two parts apart.
    failures.emit(log::Level::Error, kTarget, "request failed", status_text + '\n' + message,
                  {log::raw("status", status_text), log::str("cause", message)});
    return http::Response::json(status, error_body(kServerErrorText));
  }
  return http::Response::json(status, error_body(message));
}

ApiError to_api_error(const auth::service::AuthError& error) {
  using Kind = auth::service::AuthError::Kind;
  switch (error.kind()) {
    case Kind::InvalidSession: return ApiError(401, error.message());
    case Kind::InvalidNickname:
    case Kind::InvalidAvatar:
    case Kind::BadRequest: return ApiError(400, error.message());
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a new Kind; at run time it would end in the 500 below.
    case Kind::Internal: break;
  }
  return ApiError(500, error.message());
}

ApiError to_api_error(const db::DbError& error) { return ApiError(500, error.message()); }

ApiError to_api_error(const content_store::ContentStoreError& error) {
  if (error.kind() == content_store::ContentStoreError::Kind::NotFound)
    return ApiError(404, "scene package not found for hash " + error.carried());
  return ApiError(500, error.message());
}

ApiError to_api_error(const domain::halls::HallError& error) { return ApiError(500, error.message()); }

ApiError to_api_error(const domain::career_worlds::CareerWorldError& error) {
  using Kind = domain::career_worlds::CareerWorldError::Kind;
  switch (error.kind()) {
    case Kind::NotFound: return ApiError(404, error.message());
    case Kind::Invalid: return ApiError(400, error.message());
    // An error of kind Store must carry its store error, which is dereferenced here. A missing
    // scene package thus answers 404 even when it surfaces through a career world.
    case Kind::Store: return to_api_error(*error.store_error());
    case Kind::Db: break;
  }
  return ApiError(500, error.message());
}

ApiError to_api_error(const domain::users::UserAdminError& error) {
  using Kind = domain::users::UserAdminError::Kind;
  switch (error.kind()) {
    case Kind::Forbidden: return ApiError(403, error.message());
    case Kind::BadRequest:
    // A conflict shares the status of a bad request, so a client can tell the two apart by the
    // text alone.
    case Kind::Conflict: return ApiError(400, error.message());
    case Kind::NotFound: return ApiError(404, error.message());
    case Kind::Db:
    case Kind::Auth: break;
  }
  return ApiError(500, error.message());
}

ApiError to_api_error(const domain::sign_in::SignInError& error) {
  using Kind = domain::sign_in::SignInError::Kind;
  switch (error.kind()) {
    case Kind::TooManyAttempts: return ApiError(429, error.message());
    case Kind::BadCredentials: return ApiError(401, error.message());
    case Kind::Blocked: break;
  }
  // The last resort here is 403, not 500: a Kind added without its own case would answer 403 and
  // show its text to the client.
  return ApiError(403, error.message());
}

ApiError to_api_error(const domain::standing::BlockedError& error) { return ApiError(403, error.message()); }

ApiError to_api_error(const domain::rooms::RoomError& error) {
  using Kind = domain::rooms::RoomError::Kind;
  switch (error.kind()) {
    case Kind::Unauthorized: return ApiError(401, error.message());
    case Kind::Forbidden: return ApiError(403, error.message());
    case Kind::BadRequest: break;
  }
  return ApiError(400, error.message());
}

ApiError to_api_error(const domain::groups::GroupError& error) {
  using Kind = domain::groups::GroupError::Kind;
  switch (error.kind()) {
    case Kind::Forbidden: return ApiError(403, error.message());
    case Kind::BadRequest: return ApiError(400, error.message());
    case Kind::NotFound: return ApiError(404, error.message());
    case Kind::Db: break;
    case Kind::Auth:
      // The carried session error decides: InvalidSession becomes 401 and InvalidNickname 400.
      // Without a carried error the case ends in the 500 below.
      if (error.auth_error()) return to_api_error(*error.auth_error());
      break;
  }
  return ApiError(500, error.message());
}

ApiError to_api_error(const presence::PresenceError& error) {
  // A full room has its own status, so a client can tell it from refused input without reading the
  // text; the remaining kinds share the 400.
  if (error.kind() == presence::PresenceError::Kind::RoomFull)
    return ApiError(409, "Dieser Raum ist voll. Bitte sp\u00e4ter erneut versuchen.");
  return ApiError(400, error.message());
}

ApiError to_api_error(const domain::assessment::AssessmentError& error) {
  using Kind = domain::assessment::AssessmentError::Kind;
  switch (error.kind()) {
    case Kind::BadRequest:
    // These two kinds answer with payload() in place of message(); NotFound and Db keep message().
    case Kind::Load: return ApiError(400, error.payload());
    case Kind::NotFound: return ApiError(404, error.message());
    case Kind::Db: break;
  }
  return ApiError(500, error.message());
}

ApiError to_api_error(const domain::progress_submit::ProgressError& error) { return ApiError(400, error.message()); }

ApiError to_api_error(const domain::professions::ProfessionError& error) {
  using Kind = domain::professions::ProfessionError::Kind;
  switch (error.kind()) {
    case Kind::NotFound: return ApiError(404, "Diesen Beruf gibt es nicht: " + error.detail());
    case Kind::BadRequest: return ApiError(400, error.detail());
    case Kind::Db: break;
  }
  return ApiError(500, error.detail());
}

ApiError to_api_error(const domain::booth_media::BoothMediaError& error) {
  using Kind = domain::booth_media::BoothMediaError::Kind;
  switch (error.kind()) {
    case Kind::ProfessionNotFound: return ApiError(404, "Diesen Beruf gibt es nicht: " + error.detail());
    case Kind::NoMedia: return ApiError(404, "Zu diesem Beruf ist kein Bild hinterlegt.");
    case Kind::BadRequest: return ApiError(400, error.detail());
    case Kind::Store: return to_api_error(*error.store_error());
    case Kind::Db: break;
  }
  return ApiError(500, error.detail());
}

ApiError to_api_error(const kw::ai::AiError& error) {
  switch (error.kind()) {
    case kw::ai::AiError::Kind::NotConfigured: return ApiError::bad_request(kw::ai::kNotConfiguredText);
    case kw::ai::AiError::Kind::BadRequest: return ApiError::bad_request(error.message());
    case kw::ai::AiError::Kind::Upstream: break;
  }
  return ApiError(500, error.message());
}

ApiError to_api_error(const domain::ai_settings::AiSettingsError& error) {
  // The test names the one kind whose text may reach the client; whatever else comes falls to 500
  // and stays in the log.
  if (error.kind() == domain::ai_settings::AiSettingsError::Kind::BadRequest)
    return ApiError::bad_request(error.message());
  return ApiError(500, error.message());
}

ApiError to_api_error(const domain::advisor::AdvisorError& error) { return ApiError(429, error.message()); }

}  // namespace kw::api
