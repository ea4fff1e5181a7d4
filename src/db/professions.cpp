// Profession store: one row per profession, its JSON columns as text in
// SQLite and as jsonb in PostgreSQL (read back as their text), the booth in
// plain columns.
#include "db/professions.hpp"

#include "db/content_tx.hpp"
#include "db/db.hpp"
#include "db/json_column.hpp"
#include "db/profession_json.hpp"
#include "json/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::db {

namespace {

using domain::profession::BoothMediaKind;
using domain::profession::BoothMediaMeta;
using domain::profession::BoothPlacement;
using domain::profession::DialogTree;
using domain::profession::Profession;
using domain::profession::ProfessionRiasec;
using domain::profession::ProfessionStats;

// The upsert names neither `dialog` nor the image columns, so editing or
// re-seeding a profession keeps its dialog and images.
constexpr Sql kUpsertProfession{
    "INSERT INTO professions (slug, title, description, stats, reward, career_world_scene_slug, riasec, "
    "booth_x, booth_y, booth_z, booth_rot_y, booth_avatar_id, hall_slug) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(slug) DO UPDATE SET title = excluded.title, description = excluded.description, "
    "stats = excluded.stats, reward = excluded.reward, "
    "career_world_scene_slug = excluded.career_world_scene_slug, riasec = excluded.riasec, "
    "booth_x = excluded.booth_x, booth_y = excluded.booth_y, booth_z = excluded.booth_z, "
    "booth_rot_y = excluded.booth_rot_y, booth_avatar_id = excluded.booth_avatar_id, "
    "hall_slug = excluded.hall_slug",
    "INSERT INTO professions (slug, title, description, stats, reward, career_world_scene_slug, riasec, "
    "booth_x, booth_y, booth_z, booth_rot_y, booth_avatar_id, hall_slug) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
    "ON CONFLICT(slug) DO UPDATE SET title = excluded.title, description = excluded.description, "
    "stats = excluded.stats, reward = excluded.reward, "
    "career_world_scene_slug = excluded.career_world_scene_slug, riasec = excluded.riasec, "
    "booth_x = excluded.booth_x, booth_y = excluded.booth_y, booth_z = excluded.booth_z, "
    "booth_rot_y = excluded.booth_rot_y, booth_avatar_id = excluded.booth_avatar_id, "
    "hall_slug = excluded.hall_slug"};

// The list leaves out `dialog`, the large payload only the single read needs.
constexpr Sql kListProfessions{
    "SELECT slug, title, description, stats, reward, career_world_scene_slug, riasec, booth_x, booth_y, booth_z, "
    "booth_rot_y, booth_avatar_id, logo_content_hash, ad_content_hash, hall_slug FROM professions ORDER BY slug"};

// The first fifteen columns stand in the same order as in the list statement, with `dialog` added
// at the end. One set of column places therefore serves both reads, and a column added to one must
// take the same place in the other.
constexpr Sql kGetProfession{
    "SELECT slug, title, description, stats, reward, career_world_scene_slug, riasec, booth_x, booth_y, booth_z, "
    "booth_rot_y, booth_avatar_id, logo_content_hash, ad_content_hash, hall_slug, dialog FROM professions "
    "WHERE slug = ?1",
    "SELECT slug, title, description, stats, reward, career_world_scene_slug, riasec, booth_x, booth_y, booth_z, "
    "booth_rot_y, booth_avatar_id, logo_content_hash, ad_content_hash, hall_slug, dialog FROM professions "
    "WHERE slug = $1"};

// The columns of both reads by place: the list's fifteen, then the dialog.
enum Column : std::size_t {
  // Counted from zero: kSlug is 0, kHall 14 and kDialog 15. Rows are read by these numbers, so
  // reordering a SELECT without reordering this list puts values into the wrong fields. kDialog
  // exists only in rows of the single read.
  kSlug, kTitle, kDescription, kStats, kReward, kScene, kRiasec, kBoothX, kBoothY, kBoothZ, kBoothRotY,
  kBoothAvatar, kLogoHash, kAdHash, kHall, kDialog
};

constexpr Sql kDeleteProfession{"DELETE FROM professions WHERE slug = ?1", "DELETE FROM professions WHERE slug = $1"};

// An UPDATE, not an upsert: for a slug without a row it matches nothing and stores nothing, so the
// profession has to be written first.
constexpr Sql kSetDialog{"UPDATE professions SET dialog = ?1 WHERE slug = ?2",
                         "UPDATE professions SET dialog = $1 WHERE slug = $2"};

// Two whole statements per kind, so no column name is ever spliced in.
constexpr Sql kSetLogo{
    "UPDATE professions SET logo_content_hash = ?1, logo_content_type = ?2, logo_file_path = ?3 WHERE slug = ?4",
    "UPDATE professions SET logo_content_hash = $1, logo_content_type = $2, logo_file_path = $3 WHERE slug = $4"};
constexpr Sql kSetAd{
    "UPDATE professions SET ad_content_hash = ?1, ad_content_type = ?2, ad_file_path = ?3 WHERE slug = ?4",
    "UPDATE professions SET ad_content_hash = $1, ad_content_type = $2, ad_file_path = $3 WHERE slug = $4"};
// The three columns are cleared together, because a reader accepts an image only when hash, type
// and path are all filled.
constexpr Sql kClearLogo{
    "UPDATE professions SET logo_content_hash = NULL, logo_content_type = NULL, logo_file_path = NULL "
    "WHERE slug = ?1",
    "UPDATE professions SET logo_content_hash = NULL, logo_content_type = NULL, logo_file_path = NULL "
    "WHERE slug = $1"};
constexpr Sql kClearAd{
    "UPDATE professions SET ad_content_hash = NULL, ad_content_type = NULL, ad_file_path = NULL WHERE slug = ?1",
    "UPDATE professions SET ad_content_hash = NULL, ad_content_type = NULL, ad_file_path = NULL WHERE slug = $1"};
// The aliases give both image kinds the same column names, so one piece of code can read either
// result by name.
constexpr Sql kGetLogo{
    "SELECT logo_content_hash AS content_hash, logo_content_type AS content_type, logo_file_path AS file_path "
    "FROM professions WHERE slug = ?1",
    "SELECT logo_content_hash AS content_hash, logo_content_type AS content_type, logo_file_path AS file_path "
    "FROM professions WHERE slug = $1"};
constexpr Sql kGetAd{
    "SELECT ad_content_hash AS content_hash, ad_content_type AS content_type, ad_file_path AS file_path "
    "FROM professions WHERE slug = ?1",
    "SELECT ad_content_hash AS content_hash, ad_content_type AS content_type, ad_file_path AS file_path "
    "FROM professions WHERE slug = $1"};

// A JSON column read into T. SQLite keeps text, whose messages carry the
// position; PostgreSQL a document, read from its text as from its value.
template <class T>
T column_value(Dialect d, const std::string& text) {
  // The reader runs inside the lambda so that whatever it throws passes through json_column, which
  // turns it into the store's own JSON error.
  return json_column([&] { return d == Dialect::Sqlite ? json::from_text<T>(text) : json::from_document<T>(text); });
}

// Fills the part that list and detail rows share; the detail row passes itself as its base. It
// stops at kHall because list rows have no later column.
void read_list_columns(const Row& row, ProfessionRowText& r) {
  // Kept with the texts because the conversion happens later, without the Row, and still has to
  // choose the reader and the test for an absent value.
  r.dialect = row.dialect();
  r.slug = row.text(kSlug);
  r.title = row.text(kTitle);
  r.description = row.text(kDescription);
  r.stats = row.json_text(kStats);
  r.reward = row.opt_json_text(kReward);
  r.career_world_scene_slug = row.opt_text(kScene);
  r.riasec = row.opt_json_text(kRiasec);
  r.booth_x = row.opt_real(kBoothX);
  r.booth_y = row.opt_real(kBoothY);
  r.booth_z = row.opt_real(kBoothZ);
  r.booth_rot_y = row.opt_real(kBoothRotY);
  r.booth_avatar_id = row.opt_text(kBoothAvatar);
  r.logo_content_hash = row.opt_text(kLogoHash);
  r.ad_content_hash = row.opt_text(kAdHash);
  r.hall_slug = row.opt_text(kHall);
}

// The steps after the JSON columns: hall, scene, booth, texts.
Profession finish(ProfessionRowText&& r, Profession p) {
  // An empty hall reads as no hall: a column holding "" leaves p.hall unset, just as NULL does.
  if (r.hall_slug && !r.hall_slug->empty()) p.hall = std::move(r.hall_slug);
  p.career_world_scene_slug = std::move(r.career_world_scene_slug);
  // The image hashes join the coordinates here, although they are written by separate statements.
  // Saving a booth never changes them, yet a loaded booth can carry them.
  p.booth = BoothPlacement::from_columns(r.booth_x, r.booth_y, r.booth_z, r.booth_rot_y,
                                         std::move(r.booth_avatar_id), std::move(r.logo_content_hash),
                                         std::move(r.ad_content_hash));
  p.slug = std::move(r.slug);
  p.title = std::move(r.title);
  p.description = std::move(r.description);
  return p;
}

// A document holds JSON null where SQLite keeps an empty text or none.
Profession from_columns(ProfessionRowText&& r, const std::optional<std::string>* dialog) {
  // A null `dialog` pointer means the column was not selected, while a pointer to an empty
  // optional means it was selected and held NULL. Both leave p.dialog unset.
  const Dialect d = r.dialect;
  Profession p;
  p.stats = column_value<ProfessionStats>(d, r.stats);
  // Unlike dialog and riasec, reward is not compared with "null" first: any text present goes to
  // the reader.
  if (r.reward) p.reward = column_value<nlohmann::json>(d, *r.reward);
  // The tests run from left to right, so neither the pointer nor the optional is dereferenced
  // before it is known to hold something. An empty SQLite text and a PostgreSQL "null" both leave
  // the dialog unset.
  if (dialog && *dialog && !(d == Dialect::Sqlite ? (*dialog)->empty() : **dialog == "null"))
    p.dialog = column_value<DialogTree>(d, **dialog);
  if (d == Dialect::Sqlite) {
    // SQLite text can also be blank, which parse_riasec_text handles; jsonb is never blank, so the
    // other branch needs only the "null" test.
    p.riasec = parse_riasec_text(r.riasec);
  } else if (r.riasec && *r.riasec != "null") {
    p.riasec = column_value<ProfessionRiasec>(d, *r.riasec);
  }
  // This comes last because finish moves the strings out of `r`, while the steps above still read
  // from it.
  return finish(std::move(r), std::move(p));
}

// Inserts the row or overwrites the one with the same slug. Absent values overwrite too: a
// profession without a booth replaces stored coordinates with NULLs. A dialog in `p` is not
// written here; callers store it with write_dialog afterwards.
void write_profession(Connection& c, const Profession& p) {
  // Values sort their keys, so the stored text is the same whatever order a client sent.
  const std::string stats = json_column([&] { return json::dump(json::to_value(p.stats)); });
  std::optional<std::string> reward;
  if (p.reward) reward = json_column([&] { return json::dump(*p.reward); });
  std::optional<std::string> riasec;
  if (p.riasec) riasec = json_column([&] { return json::dump(json::to_value(*p.riasec)); });
  BoothColumns booth = booth_columns(p.booth);
  // The list follows the numbered parameters of the statement: slug is 1, stats 4, booth.x 8 and
  // hall 13. A new column needs its place in both dialect texts and here.
  c.execute(kUpsertProfession,
            {text(p.slug), text(p.title), text(p.description), json(stats), json(std::move(reward)),
             text(p.career_world_scene_slug), json(std::move(riasec)), real(booth.x), real(booth.y), real(booth.z),
             real(booth.rot_y), text(std::move(booth.avatar_id)), text(p.hall)});
}

void write_dialog(Connection& c, const std::string& slug, const DialogTree& dialog) {
  // SQLite keeps the record's own member order; PostgreSQL a document.
  std::string doc = json_column([&] {
    // The record's own order is slug, start, nodes; the sorted value gives nodes, slug, start.
    return c.dialect() == Dialect::Sqlite ? json::write(dialog) : json::dump(json::to_value(dialog));
  });
  // The document is parameter 1 and the slug parameter 2, the reverse of this function's own
  // arguments.
  c.execute(kSetDialog, {json(std::move(doc)), text(slug)});
}

// In all three selectors everything other than Logo takes the ad statement, so a further kind
// would need its own branch in each. The references stay valid because the statements are
// namespace constants.
const Sql& set_media_sql(BoothMediaKind kind) { return kind == BoothMediaKind::Logo ? kSetLogo : kSetAd; }
const Sql& clear_media_sql(BoothMediaKind kind) { return kind == BoothMediaKind::Logo ? kClearLogo : kClearAd; }
const Sql& get_media_sql(BoothMediaKind kind) { return kind == BoothMediaKind::Logo ? kGetLogo : kGetAd; }

}  // namespace

BoothColumns booth_columns(const std::optional<BoothPlacement>& booth) {
  if (!booth) return {};
  // Widening a float to double loses nothing: 0.1f is stored as 0.10000000149011612 and narrows
  // back to the same float.
  return BoothColumns{static_cast<double>(booth->x), static_cast<double>(booth->y), static_cast<double>(booth->z),
                      static_cast<double>(booth->rot_y), booth->avatar_id};
}

std::optional<ProfessionRiasec> parse_riasec_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Trimming happens only on valid UTF-8. Invalid text does not count as blank and goes on to the
  // JSON reader instead of passing as absent.
  const bool blank = util::utf8::is_valid(*text) && util::trim_unicode(*text).empty();
  // The comparison is exact: "null" gives none, but " null " is neither blank nor equal to it and
  // is read as a record.
  if (blank || *text == "null") return std::nullopt;
  return json_column([&] { return json::from_text<ProfessionRiasec>(*text); });
}

ProfessionRowText ProfessionRowText::from_row(const Row& row) {
  ProfessionRowText r;
  read_list_columns(row, r);
  return r;
}

// The null pointer says that no dialog was read. The result has none even when the stored row
// does, so a listed profession cannot show whether a dialog exists.
Profession ProfessionRowText::into_profession() && { return from_columns(std::move(*this), nullptr); }

ProfessionDetailRowText ProfessionDetailRowText::from_row(const Row& row) {
  ProfessionDetailRowText r;
  read_list_columns(row, r);
  r.dialog = row.opt_json_text(kDialog);
  return r;
}

Profession ProfessionDetailRowText::into_profession() && {
  // The dialog is moved into a local before the rest of the row is given away, and the local
  // outlives the call that receives its address. This method hides the base one; calling it
  // through the base type would drop the dialog.
  const std::optional<std::string> d = std::move(dialog);
  return from_columns(std::move(*this), &d);
}

std::optional<BoothMediaMeta> MediaRow::into_meta() && {
  const auto filled = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  // A partly filled row counts as no image: a hash and a type with an empty path give none.
  if (!filled(content_hash) || !filled(content_type) || !filled(file_path)) return std::nullopt;
  return BoothMediaMeta{std::move(*content_hash), std::move(*content_type), std::move(*file_path)};
}

void ContentTx::upsert_profession(const Profession& profession) { write_profession(conn_, profession); }

// The slug comes first in the signature but is bound last, as parameter 4. This too is a plain
// UPDATE, so the profession row must already exist.
void ContentTx::set_profession_media(std::string_view slug, BoothMediaKind kind, std::string_view content_hash,
                                     std::string_view content_type, std::string_view file_path) {
  conn_.execute(set_media_sql(kind), {text(std::string(content_hash)), text(std::string(content_type)),
                                      text(std::string(file_path)), text(std::string(slug))});
}

void ContentTx::set_profession_dialog(std::string_view slug, const DialogTree& dialog) {
  write_dialog(conn_, std::string(slug), dialog);
}

// The profession is taken by value so that it lives in the coroutine's frame, and the lambda's
// reference to it stays valid while the task is suspended. The other tasks here that take
// arguments do the same.
Task<void> Db::upsert_profession(Profession profession) {
  co_await with_connection([&](Connection& c) { ContentTx(c).upsert_profession(profession); });
}

// Stores the row and its dialog as one unit: commit is reached only when both writes have
// succeeded.
Task<void> Db::save_profession(Profession profession) {
  co_await with_connection([&](Connection& c) {
    Transaction tx(c);
    write_profession(c, profession);
    // This must follow write_profession, since the dialog update needs the row to exist. A
    // profession without a dialog skips it and leaves a stored dialog as it was.
    if (profession.dialog) write_dialog(c, profession.slug, *profession.dialog);
    tx.commit();
  });
}

std::optional<Profession> ContentTx::get_profession(const std::string& slug) {
  Result r = conn_.query(kGetProfession, {text(slug)});
  if (auto row = r.first()) return ProfessionDetailRowText::from_row(*row).into_profession();
  return std::nullopt;
}

std::vector<Profession> ContentTx::list_professions() {
  Result r = conn_.query(kListProfessions);
  std::vector<Profession> out;
  out.reserve(r.size());
  // One row that fails to convert throws out of the loop, so the caller gets the whole list, in
  // slug order, or an error, never a part of it.
  for (std::size_t i = 0; i < r.size(); ++i) out.push_back(ProfessionRowText::from_row(r.take(i)).into_profession());
  return out;
}

Task<std::optional<Profession>> Db::get_profession(std::string slug) {
  co_return co_await with_connection([&](Connection& c) { return ContentTx(c).get_profession(slug); });
}

Task<std::vector<Profession>> Db::list_professions() {
  co_return co_await with_connection([](Connection& c) { return ContentTx(c).list_professions(); });
}

// Removes the row with its dialog and image columns; the files that the path columns name are not
// touched here.
Task<std::uint64_t> Db::delete_profession(std::string slug) {
  co_return co_await with_connection(
      [&](Connection& c) { return static_cast<std::uint64_t>(c.execute(kDeleteProfession, {text(slug)})); });
}

Task<void> Db::set_profession_dialog(std::string slug, DialogTree dialog) {
  co_await with_connection([&](Connection& c) { ContentTx(c).set_profession_dialog(slug, dialog); });
}

Task<void> Db::set_profession_media(std::string slug, BoothMediaKind kind, std::string content_hash,
                                    std::string content_type, std::string file_path) {
  co_await with_connection(
      [&](Connection& c) { ContentTx(c).set_profession_media(slug, kind, content_hash, content_type, file_path); });
}

Task<void> Db::clear_profession_media(std::string slug, BoothMediaKind kind) {
  co_await with_connection([&](Connection& c) { c.execute(clear_media_sql(kind), {text(slug)}); });
}

Task<std::optional<BoothMediaMeta>> Db::get_profession_media(std::string slug, BoothMediaKind kind) {
  // The return type is spelled out because the lambda returns both std::nullopt and an optional,
  // from which no single type can be deduced.
  co_return co_await with_connection([&](Connection& c) -> std::optional<BoothMediaMeta> {
    Result r = c.query(get_media_sql(kind), {text(slug)});
    auto row = r.first();
    // A missing profession and a profession without a complete image both give none, so the caller
    // cannot tell them apart.
    if (!row) return std::nullopt;
    return MediaRow{row->opt_text("content_hash"), row->opt_text("content_type"), row->opt_text("file_path")}
        .into_meta();
  });
}

}  // namespace kw::db
