#include "api/halls.hpp"

#include "api/error.hpp"
#include "api/handler.hpp"
#include "domain/halls.hpp"

namespace kw::api::halls {

Task<http::Response> list_halls(AppState state, http::Request) {
  std::vector<domain::hall::Hall> list;
  try {
    list = co_await domain::halls::list(*state.db);
  } catch (const domain::halls::HallError& e) {
    throw to_api_error(e);
  }
  co_return http::Response::json(200, domain::hall::write_list(list));
}

http::Router routes() {
  http::Router r;
  r.get("/api/halls", handler(&list_halls));
  return r;
}

}  // namespace kw::api::halls
