#pragma once
// SQLite connections and the reader of "sqlite:" database URLs.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "db/sql.hpp"

namespace kw::db {

struct SqliteOptions {
  enum class Mode : std::uint8_t { ReadWriteCreate, ReadWrite, ReadOnly, Memory };

  std::string path;  // the file, or ":memory:"
  Mode mode = Mode::ReadWriteCreate;
  bool in_memory = false;    // ":memory:" or mode=memory
  int cache = 0;             // 0: the default, 1: shared, -1: private
  bool immutable = false;
  std::string vfs;

  // Reads "sqlite://PATH?OPTIONS" or "sqlite:PATH?OPTIONS" (options: mode,
  // cache, immutable, vfs). Throws DbError::Sql for a malformed URL.
  static SqliteOptions parse(std::string_view url);
};

// Opens one connection: creates a missing file (mode 0600) unless read-only,
// foreign keys on. A statement waits for another connection's lock at most
// `timeout`, then fails with SQLITE_BUSY. Throws DbError::Sql.
std::unique_ptr<Connection> open_sqlite(const SqliteOptions& options, std::chrono::milliseconds timeout);

}  // namespace kw::db
