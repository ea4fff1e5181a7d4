#pragma once
// Career-world packages: upload, list and lookup, the slug rule and the
// upload time stamp. An upload's scene arrives streamed into the store's
// temporary file; it is moved into place under its hash only once every
// check has passed, so a refused upload leaves no stored file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_store/store.hpp"
#include "db/error.hpp"
#include "db/reads.hpp"
#include "db/rows.hpp"
#include "domain/career_world.hpp"
#include "util/error.hpp"
#include "runtime/task.hpp"

namespace kw::db {
class Connection;
class Db;
}

namespace kw::domain::career_worlds {

using career_world::CareerWorld;
using career_world::CareerWorldUploadMeta;

// The largest scene package; a part of exactly this size is accepted.
inline constexpr std::uint64_t kSceneLimit = 536870912;
// The whole upload body: the scene plus room for the metadata and the form.
inline constexpr std::uint64_t kUploadBodyLimit = kSceneLimit + 1048576;

class CareerWorldError : public util::Error {
 public:
  enum class Kind { NotFound, Invalid, Db, Store };

  static CareerWorldError not_found(std::string slug);
  static CareerWorldError invalid(std::string text);
  static CareerWorldError db(const db::DbError& e);
  static CareerWorldError store(const content_store::ContentStoreError& e);

  Kind kind() const noexcept { return kind_; }
  // NotFound: the slug asked for.
  const std::string& slug() const noexcept { return slug_; }
  // Store: the wrapped error, for its own answer.
  const std::optional<content_store::ContentStoreError>& store_error() const noexcept { return store_; }

 private:
  CareerWorldError(Kind kind, std::string message, std::vector<std::string> causes = {})
      : util::Error(std::move(message), std::move(causes)), kind_(kind) {}
  Kind kind_;
  std::string slug_;
  std::optional<content_store::ContentStoreError> store_;
};

// A scene part as received. Bytes past kSceneLimit are counted but not
// written: the writer is dropped then, and `size` still tells how much came.
struct ReceivedScene {
  std::optional<content_store::ContentWriter> writer;
  std::uint64_t size = 0;
};

// Pieces of the scene part as they are read and handed to the store's writer.
inline constexpr std::size_t kScenePiece = 1024 * 1024;

// Fills the whole piece from the part being received and returns how many
// bytes it put there; fewer only at the part's end.
using ReadPiece = std::function<Task<std::size_t>(std::string& piece)>;

// Streams one scene part into a fresh writer of the store while counting;
// past kSceneLimit the writer is dropped and the rest only counted, so the
// upload's checks still see the true size. Each piece is read while the one
// before it is hashed and written. A failure of either is rethrown once the
// temporary file is dropped.
Task<ReceivedScene> receive_scene(const content_store::ContentStore& store, ReadPiece read);

// Checks the metadata and the scene, moves the scene into place under its
// hash and writes the record. Throws CareerWorldError; a refused scene's
// temporary file is removed.
Task<CareerWorld> upload(db::Db& db, CareerWorldUploadMeta meta, ReceivedScene scene);
// Every record by slug. Throws CareerWorldError (Db).
Task<std::vector<CareerWorld>> list(db::Db& db);
// The reads of the same with the content revision, the list left out while
// it is `known`, to ride on a guard's trip.
db::Reads list_reads(std::optional<db::ContentRevision> known, db::Revised<std::vector<CareerWorld>>& out);
// The record with exactly this slug. Throws CareerWorldError (NotFound, Db).
Task<CareerWorld> get(db::Db& db, std::string slug);

// Lowercase kebab-case: a-z and 0-9 first, then a-z, 0-9 and "-".
bool is_valid_slug(std::string_view slug) noexcept;

// What a header value carries as it is: UTF-8 text without a control
// character (C0, where CR and LF would end the header, DEL or C1).
bool is_header_text(std::string_view s) noexcept;

// Bounds of what an upload stores: the slug ends up in a download path and
// the version, counted in characters, in a response header of every download.
inline constexpr std::size_t kMaxSlugBytes = 80;
inline constexpr std::size_t kMaxVersionChars = 64;

// Now in UTC as RFC 3339: seconds, a fraction only when it is not zero (3, 6
// or 9 digits, the fewest that hold it), and the offset "+00:00".
std::string rfc3339_now();

}  // namespace kw::domain::career_worlds
