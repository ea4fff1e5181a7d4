#include "api/halls.hpp"

#include "api/handler.hpp"
#include "api/kept.hpp"
#include "domain/halls.hpp"

namespace kw::api::halls {

Task<http::Response> list_halls(const AppState& state, http::Request) {
  static kept::Slot<kept::Bytes> slot;
  auto read = [&](std::optional<db::ContentRevision> known) { return domain::halls::list_since(*state.db, known); };
  co_return co_await kept::answer(state.db.get(), "halls", slot, read, domain::hall::write_list);
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.get("/api/halls", handler(state, &list_halls));
  return r;
}

}  // namespace kw::api::halls
