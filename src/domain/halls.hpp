#pragma once
// The public hall list, read back from the database in floor order.
#include <vector>

#include "db/error.hpp"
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

}  // namespace kw::domain::halls
