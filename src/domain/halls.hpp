#pragma once
// The public hall list, read back from the database in floor order.
#include <vector>

#include "db/error.hpp"
#include "db/rows.hpp"
#include "domain/hall.hpp"
#include "util/error.hpp"
#include "runtime/task.hpp"

namespace kw::db {
class Db;
}

namespace kw::domain::halls {

// The one failure of the hall list: the database's. Its text and causes are
// those of the wrapped DbError.
class HallError : public util::Error {
 public:
  enum class Kind { Db };
  static HallError db(const db::DbError& e);
  Kind kind() const noexcept { return Kind::Db; }

 private:
  using util::Error::Error;
};

// Every stored hall by floor, then slug. Throws HallError.
Task<std::vector<hall::Hall>> list(db::Db& db);
// The same with the content revision, the halls left out while it is `known`.
Task<db::Revised<std::vector<hall::Hall>>> list_since(db::Db& db, std::optional<db::ContentRevision> known);

}  // namespace kw::domain::halls
