#pragma once
// The profession catalogue: list, read, the admin's upsert with its rules and
// delete, over the database handle; the slug rule and the check an admin's
// dialog tree must pass before it is stored.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/rows.hpp"
#include "domain/dialog.hpp"
#include "domain/profession.hpp"
#include "util/error.hpp"
#include "runtime/task.hpp"

namespace kw::db {
class Db;
}

namespace kw::domain::professions {

// NotFound carries the slug looked up, BadRequest the message shown, Db the
// store's error whole. The api side turns it into its answer.
class ProfessionError : public util::Error {
 public:
  enum class Kind { NotFound, BadRequest, Db };

  static ProfessionError not_found(std::string slug) { return {Kind::NotFound, std::move(slug), std::nullopt}; }
  static ProfessionError bad_request(std::string message) {
    return {Kind::BadRequest, std::move(message), std::nullopt};
  }
  static ProfessionError db(db::DbError e) {
    std::string text = e.message();
    return {Kind::Db, std::move(text), std::move(e)};
  }

  Kind kind() const noexcept { return kind_; }
  // The slug (NotFound), the message (BadRequest) or the DbError's text (Db).
  const std::string& detail() const noexcept { return message(); }
  const std::optional<db::DbError>& db_error() const noexcept { return db_; }

 private:
  ProfessionError(Kind kind, std::string text, std::optional<db::DbError> db)
      : util::Error(std::move(text), db ? db->causes() : std::vector<std::string>{}),
        kind_(kind),
        db_(std::move(db)) {}

  Kind kind_;
  std::optional<db::DbError> db_;
};

// Stops at the first rule the tree breaks, throwing BadRequest with its
// message: the tree's slug (trimmed) equals `slug`; at least one node; the
// start node exists; then per node in id order its text (1-2000 characters
// trimmed), its 1-8 choices, and per choice its text (1-200) and target.
// Ids and targets are compared untrimmed; nothing is changed.
void validate_dialog_tree(const profession::DialogTree& tree, std::string_view slug);

// Lowercase ASCII letters and digits, words joined by single hyphens, no
// hyphen at either end; no length bound.
bool is_valid_slug(std::string_view slug) noexcept;

// Every profession by slug, without dialogs. Throws ProfessionError (Db).
Task<std::vector<profession::Profession>> list(std::shared_ptr<db::Db> db);

// One profession with its dialog; the slug is used exactly as given. Throws
// ProfessionError (NotFound, Db).
Task<profession::Profession> get(std::shared_ptr<db::Db> db, std::string slug);

// The list with the content revision, the professions left out while it is
// `known`. Throws ProfessionError (Db).
Task<db::Revised<std::vector<profession::Profession>>> list_since(db::Db& db,
                                                                  std::optional<db::ContentRevision> known);

// One profession with its dialog and the content revision, left out while
// it is `known`. Throws ProfessionError (NotFound, Db).
Task<db::Revised<profession::Profession>> get_since(db::Db& db, std::string slug,
                                                    std::optional<db::ContentRevision> known);

// Which of `slugs` name a booth of the content directory, 1 or 0 each:
// `cached` answers from what the kernel's caches hold (none when the disk
// would have to be asked), `asked` asks the disk.
struct BoothCheck {
  std::function<std::vector<char>(const std::vector<std::string_view>& slugs)> asked;
  std::function<std::optional<std::vector<char>>(const std::vector<std::string_view>& slugs)> cached;
};
// The check of each profession, asked anew after every read: on the calling
// event loop while the cache answers, else on the blocking pool.
Task<std::vector<char>> bundled_booths(BoothCheck check, const std::vector<profession::Profession>& professions);
Task<bool> bundled_booth(BoothCheck check, const profession::Profession& profession);

// Checks and normalizes an admin's profession (slug, texts, difficulty,
// tags, booth avatar and hall, career world, dialog, first failure wins),
// stores the row and, when one is given, the dialog in one transaction, and
// reads the profession back. Throws ProfessionError; on failure nothing of
// the profession is changed.
Task<profession::Profession> upsert(std::shared_ptr<db::Db> db, std::string path_slug,
                                    profession::Profession profession);

// Throws ProfessionError NotFound when no row had that slug (exactly as given).
Task<void> delete_profession(std::shared_ptr<db::Db> db, std::string slug);

}  // namespace kw::domain::professions
