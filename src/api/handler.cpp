/*
 * Wraps coroutine handlers so that whatever they throw still ends in a response. handler stores
 * the function, and the state if there is one, in a closure; each request then runs
 * call_with_state or call_plain, which catches the exception and passes it to finish. finish
 * yields either the handler's response or what answer_failure makes of the exception. A new module
 * error needs its own catch there, or it is answered as a plain 500.
 */
#include "api/handler.hpp"

#include <optional>

#include "ai/provider.hpp"
#include "api/error.hpp"
#include "auth/service.hpp"
#include "content_store/store.hpp"
#include "db/error.hpp"
#include "domain/advisor.hpp"
#include "domain/ai_settings_update.hpp"
#include "domain/assessment.hpp"
#include "domain/booth_media.hpp"
#include "domain/career_worlds.hpp"
#include "domain/groups.hpp"
#include "domain/halls.hpp"
#include "domain/professions.hpp"
#include "domain/progress_submit.hpp"
#include "domain/sign_in.hpp"
#include "domain/rooms.hpp"
#include "domain/standing.hpp"
#include "domain/users.hpp"
#include "log/log.hpp"
#include "presence/presence.hpp"

namespace kw::api {

namespace {

// One of the two is set: res if the handler returned, failure if it threw. failure is tested
// first, so *res is read only when it holds a response.
http::Response finish(std::optional<http::Response> res, std::exception_ptr failure) {
  return failure ? answer_failure(failure) : std::move(*res);
}

// `fn` and `state` belong to the handler, which the router keeps alive for
// as long as it serves requests.
Task<http::Response> call_with_state(const StateHandler& fn, const AppState& state, http::Request req) {
  std::optional<http::Response> res;
  std::exception_ptr failure;
  try {
    // The call to fn stands inside the try as well, so an exception thrown before the coroutine
    // starts is caught too, such as the std::bad_function_call of an empty StateHandler.
    res.emplace(co_await fn(state, std::move(req)));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return finish(std::move(res), failure);
}

Task<http::Response> call_plain(PlainHandler fn, http::Request req) {
  std::optional<http::Response> res;
  std::exception_ptr failure;
  try {
    res.emplace(co_await fn(std::move(req)));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return finish(std::move(res), failure);
}

}  // namespace

http::Response answer_failure(std::exception_ptr failure) {
  try {
    // Rethrowing is the way to get at the type behind an exception_ptr, which must not be null
    // here.
    std::rethrow_exception(failure);
  } catch (const ApiError& e) {
    return e.into_response();
  } catch (const http::Rejection& r) {
    return r.into_response();
  } catch (const auth::service::AuthError& e) {
    return to_api_error(e).into_response();
  } catch (const db::DbError& e) {
    return to_api_error(e).into_response();
  } catch (const content_store::ContentStoreError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::users::UserAdminError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::sign_in::SignInError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::standing::BlockedError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::rooms::RoomError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::halls::HallError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::career_worlds::CareerWorldError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::assessment::AssessmentError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::progress_submit::ProgressError& e) {
    return to_api_error(e).into_response();
  } catch (const kw::ai::AiError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::ai_settings::AiSettingsError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::advisor::AdvisorError& e) {
    return to_api_error(e).into_response();
  } catch (const presence::PresenceError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::groups::GroupError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::professions::ProfessionError& e) {
    return to_api_error(e).into_response();
  } catch (const domain::booth_media::BoothMediaError& e) {
    return to_api_error(e).into_response();
  } catch (const std::exception& e) {
    // This clause must stay below the typed ones, because clauses are tried in order and ApiError
    // derives from std::exception: placed first, it would turn a 404 into a 500.
    return ApiError(500, e.what()).into_response();
  } catch (...) {
    return ApiError(500, "unknown failure").into_response();
  }
}

http::Handler handler(AppState state, StateHandler fn) {
  return [state = std::move(state), fn](http::Request req) { return call_with_state(fn, state, std::move(req)); };
}

http::Handler handler(PlainHandler fn) {
  // fn is a plain pointer and is passed by value, so unlike the stateful variant the running
  // coroutine borrows nothing from this lambda.
  return [fn](http::Request req) { return call_plain(fn, std::move(req)); };
}

}  // namespace kw::api
