/*
 * Reads halls from the database and moves the rows into domain records, either always or only when
 * the content revision differs from the caller's.
 */
#include "domain/halls.hpp"

#include "db/content_tx.hpp"
#include "db/db.hpp"
#include "domain/stored.hpp"

namespace kw::domain::halls {

namespace {

constexpr StoredAs<HallError> stored{};

std::vector<hall::Hall> from_rows(std::vector<db::HallRow> rows) {
  std::vector<hall::Hall> out;
  out.reserve(rows.size());
  // Filled by position: swapping floor and max_booths, both integers, would still compile.
  for (auto& r : rows)
    out.push_back({std::move(r.slug), std::move(r.title), r.floor, r.max_booths, std::move(r.description)});
  return out;
}

}  // namespace

HallError HallError::db(const db::DbError& e) { return HallError(e.message(), e.causes()); }

Task<std::vector<hall::Hall>> list(db::Db& db) { co_return from_rows(co_await stored(db.list_halls())); }

Task<db::Revised<std::vector<hall::Hall>>> list_since(db::Db& db, std::optional<db::ContentRevision> known) {
  co_return co_await stored(db.with_content_revision([&](db::Connection& c, const db::ContentRevision& now) {
    db::Revised<std::vector<hall::Hall>> out{now, std::nullopt};
    // An absent `known` never equals `now`, so the rows are read; on a match `rows` stays nullopt,
    // distinct from an empty list.
    if (known != now) out.rows = from_rows(db::ContentTx(c).list_halls());
    return out;
  }));
}

}  // namespace kw::domain::halls
