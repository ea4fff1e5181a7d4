#include "api/halls.hpp"

#include "api/handler.hpp"
#include "domain/halls.hpp"

namespace kw::api::halls {

Task<http::Response> list_halls(const AppState& state, http::Request) {
  auto list = co_await domain::halls::list(*state.db);
  co_return http::Response::json(200, domain::hall::write_list(list));
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.get("/api/halls", handler(state, &list_halls));
  return r;
}

}  // namespace kw::api::halls
