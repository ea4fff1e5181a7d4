#pragma once
// The profession catalogue's rules: its error and the check an admin's
// dialog tree must pass before it is stored.
#include <optional>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "domain/dialog.hpp"
#include "util/error.hpp"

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

}  // namespace kw::domain::professions
