/*
 * Turns a posted progress export into the domain's answer, once the body has parsed, a session is
 * present and the rate limiter agrees.
 */
#include "api/progress.hpp"

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "auth/service.hpp"
#include "domain/progress_submit.hpp"

namespace kw::api::progress {

namespace {

namespace progress_submit = domain::progress_submit;

constexpr const char* kTooManySubmissions =
    "Zu viele Fortschrittsmeldungen. Bitte in ein paar Minuten erneut versuchen.";


}  // namespace

Task<http::Response> submit_progress(const AppState& state, http::Request req) {
  // Comes before the guard, so a body that does not parse is refused as such even without a
  // session, and does not reach the limiter.
  auto body = co_await json_body<domain::progress::ProgressPayload>(req);
  auto [token, session] = co_await admin_auth::require_session(state, req.headers);
  if (!state.auth->rate_limiter().allow_progress_submit(auth::client_address(state, req), token))
    throw ApiError::too_many_requests(kTooManySubmissions);
  // The session only admits the request: submit gets the payload and the secret, not who sent it.
  auto answer = progress_submit::submit(std::move(body), state.progress_secret);
  co_return http::Response::json(200, json::write(answer));
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.post("/api/progress/submit", handler(state, &submit_progress));
  return r;
}

}  // namespace kw::api::progress
