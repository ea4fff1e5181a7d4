#include "domain/halls.hpp"

#include "db/db.hpp"

namespace kw::domain::halls {

HallError HallError::db(const db::DbError& e) { return HallError(e.message(), e.causes()); }

Task<std::vector<hall::Hall>> list(db::Db& db) {
  std::vector<db::HallRow> rows;
  try {
    rows = co_await db.list_halls();
  } catch (const db::DbError& e) {
    throw HallError::db(e);
  }
  std::vector<hall::Hall> out;
  out.reserve(rows.size());
  for (auto& r : rows)
    out.push_back({std::move(r.slug), std::move(r.title), r.floor, r.max_booths, std::move(r.description)});
  co_return out;
}

}  // namespace kw::domain::halls
