// Hall and career-world store.
#include "db/content_tx.hpp"

namespace kw::db {

namespace {

// The pair holds the SQLite text with ?n placeholders first, then the PostgreSQL text with $n. The
// slug identifies a hall: inserting a known slug replaces its other four columns instead of
// failing.
constexpr Sql kUpsertHall{
    "INSERT INTO halls (slug, title, floor, max_booths, description) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(slug) DO UPDATE SET title = excluded.title, floor = excluded.floor, "
    "max_booths = excluded.max_booths, description = excluded.description",
    "INSERT INTO halls (slug, title, floor, max_booths, description) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT(slug) DO UPDATE SET title = excluded.title, floor = excluded.floor, "
    "max_booths = excluded.max_booths, description = excluded.description"};

// A statement without parameters needs only one text for both dialects. The slug breaks ties
// within a floor, so halls (2, a), (1, b), (1, a) come back as (1, a), (1, b), (2, a).
constexpr Sql kListHalls{"SELECT slug, title, floor, max_booths, description FROM halls ORDER BY floor, slug"};

// The upload time is bound as text, so the PostgreSQL variant casts $5 to timestamptz; the SQLite
// variant stores the text as given.
constexpr Sql kUpsertCareerWorld{
    "INSERT INTO career_worlds (slug, version, content_hash, file_path, uploaded_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(slug) DO UPDATE SET version = excluded.version, content_hash = excluded.content_hash, "
    "file_path = excluded.file_path, uploaded_at = excluded.uploaded_at",
    "INSERT INTO career_worlds (slug, version, content_hash, file_path, uploaded_at) "
    "VALUES ($1, $2, $3, $4, $5::timestamptz) "
    "ON CONFLICT(slug) DO UPDATE SET version = excluded.version, content_hash = excluded.content_hash, "
    "file_path = excluded.file_path, uploaded_at = excluded.uploaded_at"};

// PostgreSQL returns the timestamp cast to text, under the column name that career_world_from
// looks up. Both dialects therefore fill the same string field.
constexpr Sql kGetCareerWorld{
    "SELECT slug, version, content_hash, file_path, uploaded_at FROM career_worlds WHERE slug = ?1",
    "SELECT slug, version, content_hash, file_path, uploaded_at::text AS uploaded_at FROM career_worlds "
    "WHERE slug = $1"};

constexpr Sql kListCareerWorlds{
    "SELECT slug, version, content_hash, file_path, uploaded_at FROM career_worlds ORDER BY slug",
    "SELECT slug, version, content_hash, file_path, uploaded_at::text AS uploaded_at FROM career_worlds "
    "ORDER BY slug"};

// Shared by the single and the list query. It reads by column name, so both must select these five
// names, while their order is free.
CareerWorldRow career_world_from(const Row& row) {
  return CareerWorldRow{row.text("slug"), row.text("version"), row.text("content_hash"), row.text("file_path"),
                        row.text("uploaded_at")};
}

}  // namespace

// The parameter list follows the placeholder numbers: slug is 1, description is 5. A new column
// must be added in both SQL texts and here at the same position.
void ContentTx::upsert_hall(const HallRow& hall) {
  conn_.execute(kUpsertHall, {text(hall.slug), text(hall.title), int32(hall.floor), int32(hall.max_booths),
                              text(hall.description)});
}

// The slug is matched exactly as passed, without trimming or case folding. The upsert's conflict
// target requires slug to be unique, so at most one row can match; no match gives an empty
// optional.
std::optional<CareerWorldRow> ContentTx::get_career_world(std::string_view slug) {
  Result r = conn_.query(kGetCareerWorld, {text(std::string(slug))});
  if (auto row = r.first()) return career_world_from(*row);
  return std::nullopt;
}

void ContentTx::upsert_career_world(const CareerWorldRow& world) {
  conn_.execute(kUpsertCareerWorld, {text(world.slug), text(world.version), text(world.content_hash),
                                     text(world.file_path), text(world.uploaded_at)});
}

std::vector<HallRow> ContentTx::list_halls() {
  Result r = conn_.query(kListHalls);
  std::vector<HallRow> out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    Row row = r.take(i);
    out.push_back(HallRow{row.text("slug"), row.text("title"), row.int32("floor"), row.int32("max_booths"),
                          row.text("description")});
  }
  return out;
}

std::vector<CareerWorldRow> ContentTx::list_career_worlds() {
  Result r = conn_.query(kListCareerWorlds);
  std::vector<CareerWorldRow> out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) out.push_back(career_world_from(r.take(i)));
  return out;
}

// The coroutine takes the hall by value, so it lives in the coroutine frame and the lambda's
// reference stays valid while the task is suspended. A reference parameter could dangle there.
Task<void> Db::upsert_hall(HallRow hall) {
  co_await with_connection([&](Connection& c) { ContentTx(c).upsert_hall(hall); });
}

Task<std::vector<HallRow>> Db::list_halls() {
  co_return co_await with_connection([](Connection& c) { return ContentTx(c).list_halls(); });
}

Task<void> Db::upsert_career_world(CareerWorldRow world) {
  co_await with_connection([&](Connection& c) { ContentTx(c).upsert_career_world(world); });
}

// The inner call receives a view of this slug, which the coroutine frame keeps alive until the
// awaited work is done.
Task<std::optional<CareerWorldRow>> Db::get_career_world(std::string slug) {
  co_return co_await with_connection([&](Connection& c) { return ContentTx(c).get_career_world(slug); });
}

Task<std::vector<CareerWorldRow>> Db::list_career_worlds() {
  co_return co_await with_connection([](Connection& c) { return ContentTx(c).list_career_worlds(); });
}

}  // namespace kw::db
