/*
 * Takes in scene packages, records them and answers lookups. An upload runs in two steps:
 * receive_scene streams the body into a temporary file while counting bytes, then upload checks
 * metadata and size, finishes the file and writes the row. ReceivedScene carries the state between
 * them, and an absent writer means the scene grew past the limit. The lookups turn database rows
 * into CareerWorld records, and list_reads skips the list when the caller's revision is current.
 */
#include "domain/career_worlds.hpp"

#include <chrono>

#include <fmt/format.h>

#include "util/time.hpp"
#include "db/content_tx.hpp"
#include "db/db.hpp"
#include "domain/stored.hpp"
#include "runtime/both.hpp"
#include "util/slug.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::domain::career_worlds {

namespace {

constexpr StoredAs<CareerWorldError> db_call{};

CareerWorld from_row(db::CareerWorldRow r) {
  return {std::move(r.slug), std::move(r.version), std::move(r.content_hash), std::move(r.file_path),
          std::move(r.uploaded_at)};
}

std::vector<CareerWorld> from_rows(std::vector<db::CareerWorldRow> rows) {
  std::vector<CareerWorld> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(from_row(std::move(r)));
  return out;
}

// Refuses the upload, taking the scene's temporary file with it.
Task<void> discard(ReceivedScene& scene) {
  // The writer is already gone when the scene passed the limit, so there is nothing left to
  // remove.
  if (!scene.writer) co_return;
  try {
    co_await scene.writer->abandon();
  } catch (const std::exception&) {
    // The writer's destructor queues the removal again; nothing else to do.
  }
  scene.writer.reset();
}

}  // namespace

bool is_header_text(std::string_view s) noexcept { return util::utf8::is_valid(s) && !util::has_control_character(s); }

namespace {

// Returns the text of the first broken rule, or nothing when all hold. It expects trimmed
// metadata. Passing it also guarantees that scene.writer is set, which upload relies on when it
// calls finish.
std::optional<std::string> check(const CareerWorldUploadMeta& meta, const ReceivedScene& scene) {
  if (meta.slug.empty() || meta.version.empty()) return "slug and version are required";
  if (!is_valid_slug(meta.slug)) return "slug must be lowercase kebab-case";
  // Bytes and characters are the same number here, because the slug rule just applied admits ASCII
  // only.
  if (meta.slug.size() > kMaxSlugBytes) return fmt::format("slug must be at most {} characters", kMaxSlugBytes);
  // The version is sent back as a response header on every download.
  if (!is_header_text(meta.version)) return "version must not hold control characters";
  // Counts characters, not bytes: 64 two-byte letters make 128 bytes and still pass. The header
  // text check above has already established valid UTF-8.
  if (util::utf8::length(meta.version) > kMaxVersionChars)
    return fmt::format("version must be at most {} characters", kMaxVersionChars);
  if (scene.size == 0) return "scene package is empty";
  if (scene.size > kSceneLimit || !scene.writer) return fmt::format("scene package exceeds {} bytes", kSceneLimit);
  return std::nullopt;
}

// Hands the byte count out through a reference, which makes the read a Task<void> that can be
// joined with the write. Both references must outlive the task.
Task<void> read_into(const ReadPiece& read, std::string& piece, std::size_t& filled) {
  filled = co_await read(piece);
}

}  // namespace

Task<ReceivedScene> receive_scene(const content_store::ContentStore& store, ReadPiece read) {
  ReceivedScene scene;
  scene.writer.emplace(co_await store.begin_scene());
  std::string current(kScenePiece, '\0');
  std::string next(kScenePiece, '\0');
  std::exception_ptr failure;
  try {
    std::size_t n = co_await read(current);
    while (true) {
      scene.size += n;
      // 512 full pieces make exactly 536870912 bytes and are kept; one byte more drops the
      // temporary file. The size is added before this test, so it goes on growing while the rest
      // is only counted.
      if (scene.writer && scene.size > kSceneLimit) {
        co_await scene.writer->abandon();
        scene.writer.reset();
      }
      const bool end = n < kScenePiece;
      if (!scene.writer) {
        if (end) break;
        n = co_await read(current);  // past the limit: only counted
        continue;
      }
      if (end) {
        // A scene whose length is a multiple of the piece size ends with an empty read: 2 MiB
        // arrives as 1 MiB, 1 MiB and 0 bytes, and that last piece is not written.
        if (n > 0) co_await scene.writer->write(std::string_view(current).substr(0, n));
        break;
      }
      // A failed write counts first: one after the other, it would have
      // ended the upload before the next piece was read.
      auto write = scene.writer->write(current);
      // The read fills the other buffer because the write is still using current. Once both are
      // done the swap makes the new piece current, and n already holds its length.
      auto reading = read_into(read, next, n);
      auto joined = runtime::both(std::move(write), std::move(reading));
      co_await std::move(joined);
      std::swap(current, next);
    }
  } catch (...) {
    // A catch handler may not contain co_await, so the exception is kept and the temporary file is
    // dropped after the handler.
    failure = std::current_exception();
  }
  if (failure) {
    co_await discard(scene);
    std::rethrow_exception(failure);
  }
  co_return scene;
}

CareerWorldError CareerWorldError::not_found(std::string slug) {
  CareerWorldError e(Kind::NotFound, fmt::format("Diese Kompasswerft gibt es nicht: {}", slug));
  e.slug_ = std::move(slug);
  return e;
}
CareerWorldError CareerWorldError::invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
CareerWorldError CareerWorldError::db(const db::DbError& e) { return {Kind::Db, e.message(), e.causes()}; }
CareerWorldError CareerWorldError::store(const content_store::ContentStoreError& e) {
  CareerWorldError out(Kind::Store, e.message(), e.causes());
  out.store_ = e;
  return out;
}

Task<CareerWorld> upload(db::Db& db, CareerWorldUploadMeta meta, ReceivedScene scene) {
  // Trimming comes before the checks so that the text checked is the text stored: " ab-1 " is
  // checked and recorded as "ab-1".
  meta.slug = std::string(util::trim_unicode(meta.slug));
  meta.version = std::string(util::trim_unicode(meta.version));
  if (auto refusal = check(meta, scene)) {
    co_await discard(scene);
    throw CareerWorldError::invalid(std::move(*refusal));
  }
  content_store::StoredContent stored;
  std::optional<content_store::ContentStoreError> store_failure;
  try {
    stored = co_await scene.writer->finish();
  } catch (const content_store::ContentStoreError& e) {
    store_failure = e;
  }
  if (store_failure) throw CareerWorldError::store(*store_failure);
  // The stamp is taken once and copied into the row, so the returned record and the stored one
  // carry the same time. The row follows the finished file, whose hash and path it needs.
  CareerWorld world{std::move(meta.slug), std::move(meta.version), stored.hash, stored.relative_path, rfc3339_now()};
  db::CareerWorldRow row{world.slug, world.version, world.content_hash, world.file_path, world.uploaded_at};
  co_await db_call(db.upsert_career_world(std::move(row)));
  co_return world;
}

Task<std::vector<CareerWorld>> list(db::Db& db) { co_return from_rows(co_await db_call(db.list_career_worlds())); }

// The first function sends the revision query and the second reads its result, so they must run in
// that order on one connection. The second writes through a reference, so out must live until it
// has run. Without a known revision the comparison is unequal and the list is loaded; on a match
// out.rows stays empty.
db::Reads list_reads(std::optional<db::ContentRevision> known, db::Revised<std::vector<CareerWorld>>& out) {
  return {[](db::Connection& c) { db::send_content_revision(c); },
          [known = std::move(known), &out](db::Connection& c) {
            const db::ContentRevision now = db::read_content_revision(c);
            out = {now, std::nullopt};
            if (known != now) out.rows = from_rows(db::ContentTx(c).list_career_worlds());
          }};
}

Task<CareerWorld> get(db::Db& db, std::string slug) {
  std::optional<db::CareerWorldRow> row = co_await db_call(db.get_career_world(slug));
  if (!row) throw CareerWorldError::not_found(std::move(slug));
  co_return from_row(std::move(*row));
}

bool is_valid_slug(std::string_view slug) noexcept {
  // The empty test protects front(). The first byte has a stricter rule than the rest: "a-1"
  // passes, "-a" does not.
  return !slug.empty() && util::is_lower_alnum(slug.front()) && util::only_slug_bytes(slug);
}

std::string rfc3339_now() { return util::now_rfc3339_offset(); }

}  // namespace kw::domain::career_worlds
