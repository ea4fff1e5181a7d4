#include "domain/halls.hpp"

#include "db/db.hpp"
#include "domain/stored.hpp"

namespace kw::domain::halls {

namespace {

constexpr StoredAs<HallError> stored{};

}  // namespace

HallError HallError::db(const db::DbError& e) { return HallError(e.message(), e.causes()); }

Task<std::vector<hall::Hall>> list(db::Db& db) {
  std::vector<db::HallRow> rows = co_await stored(db.list_halls());
  std::vector<hall::Hall> out;
  out.reserve(rows.size());
  for (auto& r : rows)
    out.push_back({std::move(r.slug), std::move(r.title), r.floor, r.max_booths, std::move(r.description)});
  co_return out;
}

}  // namespace kw::domain::halls
