/*
 * Serves the hall list through kept::Answers: the route reads it by revision and writes it as
 * JSON.
 */
#include "api/halls.hpp"

#include "domain/halls.hpp"

namespace kw::api::halls {

namespace {

using Halls = std::vector<domain::hall::Hall>;

kept::Route<Halls> hall_list(const AppState& state) {
  // The second part, a session key in the group routes, stays empty: the read takes nothing from
  // the request and is the same for every caller.
  return {"halls", {},
          [&state](std::optional<db::ContentRevision> known) { return domain::halls::list_since(*state.db, known); },
          {}, [](const Halls& halls, std::monostate) { return domain::hall::write_list(halls); }};
}

}  // namespace

Task<http::Response> list_halls(const AppState& state, kept::Answers& answers, http::Request) {
  auto answering = answers.answer(hall_list(state));
  co_return co_await std::move(answering);
}

http::Router routes(const AppState& state, std::shared_ptr<kept::Answers> answers) {
  http::Router r;
  r.get("/api/halls", handler(state, kept::over(std::move(answers), &list_halls)));
  return r;
}

}  // namespace kw::api::halls
