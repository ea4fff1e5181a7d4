#pragma once
// The access layer under the stored operations: statement texts fixed at
// compile time, typed parameters, strictly typed column reads and one
// connection interface over SQLite and libpq.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::db {

enum class Dialect : std::uint8_t { Sqlite, Postgres };

std::string_view dialect_name(Dialect d) noexcept;  // "sqlite" or "postgres"

// One statement in both dialects. The constructors are consteval, so a text
// assembled at run time cannot become a statement: values are always bound.
class Sql {
 public:
  consteval Sql(const char* both) : sqlite_(both), postgres_(both) {}
  consteval Sql(const char* sqlite, const char* postgres) : sqlite_(sqlite), postgres_(postgres) {}
  // A text of known length, such as a built-in migration script.
  consteval explicit Sql(std::string_view both) : sqlite_(both), postgres_(both) {}

  std::string_view text(Dialect d) const noexcept { return d == Dialect::Sqlite ? sqlite_ : postgres_; }

 private:
  std::string_view sqlite_;
  std::string_view postgres_;
};

// Statement texts are compile-time constants, so the address and length of a
// text name one statement for the life of the process: the key (hash and
// equality, never the bytes) of the statements a connection keeps prepared.
struct SameStatement {
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<const void*>()(text.data()) ^ text.size();
  }
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return a.data() == b.data() && a.size() == b.size();
  }
};

// A bound value. Booleans go to SQLite as the integers 0 and 1; JSON goes to
// SQLite as text and to PostgreSQL as jsonb.
struct Param {
  enum class Type : std::uint8_t { Text, Int32, Int64, Bool, Real, Json, Blob };

  Type type = Type::Text;
  bool null = false;
  std::string text;  // Text, Json and Blob
  std::int64_t integer = 0;
  double real = 0;
};

Param text(std::string value);
Param text(const char* value);
Param text(std::optional<std::string> value);
Param int32(std::int32_t value);
Param int64(std::int64_t value);
Param int64(std::optional<std::int64_t> value);
Param boolean(bool value);
Param real(double value);
Param real(std::optional<double> value);
Param json(std::string json_text);
Param json(std::optional<std::string> json_text);
Param blob(std::string bytes);

using Params = std::vector<Param>;

// Refuses what an engine would silently change, before anything is bound:
// text with an embedded NUL (libpq would cut it short).
void check_params(const Params& params);

// One value as read. PostgreSQL values are classified by their column type;
// types the layer does not read come as Other with the type's name in `text`.
struct Cell {
  // Taken: its text went to a record already (Result::take).
  enum class Kind : std::uint8_t { Null, Integer, Real, Text, Bool, Json, Blob, Other, Taken };

  Kind kind = Kind::Null;
  std::int64_t integer = 0;  // Integer, Bool (0 or 1)
  double real = 0;
  std::string text;  // Text, Json, Blob (raw bytes), Other (type name)
};

class Result;

// One row of a result. Every getter checks the stored kind: NULL in a
// required column, text where a number is read, a number outside the range
// read, all fail with DbError::Sql naming the column.
class Row {
 public:
  Row(const Result& result, std::size_t index) : result_(&result), index_(index) {}

  std::string text(std::size_t col) const;
  std::optional<std::string> opt_text(std::size_t col) const;
  std::int64_t int64(std::size_t col) const;
  std::optional<std::int64_t> opt_int64(std::size_t col) const;
  std::int32_t int32(std::size_t col) const;
  std::optional<std::int32_t> opt_int32(std::size_t col) const;
  // PostgreSQL boolean; on SQLite an integer, any value but 0 being true.
  bool boolean(std::size_t col) const;
  double real(std::size_t col) const;
  std::optional<double> opt_real(std::size_t col) const;
  // The JSON text of a jsonb column (PostgreSQL) or a TEXT column (SQLite).
  std::string json_text(std::size_t col) const;
  std::optional<std::string> opt_json_text(std::size_t col) const;
  std::string blob(std::size_t col) const;

  // The same by column name.
  std::string text(std::string_view name) const { return text(index_of(name)); }
  std::optional<std::string> opt_text(std::string_view name) const { return opt_text(index_of(name)); }
  std::int64_t int64(std::string_view name) const { return int64(index_of(name)); }
  std::optional<std::int64_t> opt_int64(std::string_view name) const { return opt_int64(index_of(name)); }
  std::int32_t int32(std::string_view name) const { return int32(index_of(name)); }
  std::optional<std::int32_t> opt_int32(std::string_view name) const { return opt_int32(index_of(name)); }
  bool boolean(std::string_view name) const { return boolean(index_of(name)); }
  double real(std::string_view name) const { return real(index_of(name)); }
  std::optional<double> opt_real(std::string_view name) const { return opt_real(index_of(name)); }
  std::string json_text(std::string_view name) const { return json_text(index_of(name)); }
  std::optional<std::string> opt_json_text(std::string_view name) const {
    return opt_json_text(index_of(name));
  }

  bool is_null(std::size_t col) const;
  std::size_t index_of(std::string_view name) const;
  Dialect dialect() const noexcept;

 private:
  friend class Result;
  // A row whose texts move out as they are read (Result::take).
  struct Taking {};
  Row(Result& result, std::size_t index, Taking) : result_(&result), index_(index), taking_(&result) {}

  const Cell& cell(std::size_t col) const;
  // The text of `c` (a cell of column `col`): copied, or handed over by a taking row.
  std::string give(std::size_t col, const Cell& c) const;
  [[noreturn]] void fail(std::size_t col, std::string_view what) const;
  [[noreturn]] void mismatch(std::size_t col, std::string_view wanted) const;

  const Result* result_;
  std::size_t index_;
  Result* taking_ = nullptr;
};

// A whole result, read into memory.
class Result {
 public:
  Result(Dialect dialect, std::vector<std::string> columns)
      : dialect_(dialect), columns_(std::move(columns)) {}

  Dialect dialect() const noexcept { return dialect_; }
  const std::vector<std::string>& columns() const noexcept { return columns_; }
  std::size_t size() const noexcept { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }
  bool empty() const noexcept { return size() == 0; }
  Row row(std::size_t i) const { return Row(*this, i); }
  // Row `i` for decoding it once into a record: its texts are moved, not
  // copied, and a column read a second time fails instead of reading empty.
  Row take(std::size_t i) { return Row(*this, i, Row::Taking{}); }
  std::optional<Row> first() const {
    if (empty()) return std::nullopt;
    return Row(*this, 0);
  }

  const Cell& cell(std::size_t row, std::size_t col) const { return cells_[row * columns_.size() + col]; }
  void push(Cell cell) { cells_.push_back(std::move(cell)); }
  void reserve_rows(std::size_t rows) { cells_.reserve(rows * columns_.size()); }

 private:
  friend class Row;
  Cell& cell(std::size_t row, std::size_t col) { return cells_[row * columns_.size() + col]; }

  Dialect dialect_;
  std::vector<std::string> columns_;
  std::vector<Cell> cells_;
};

// One open connection. It is used by one thread at a time (the pool hands it
// out); every method throws DbError::Sql on failure.
class Connection {
 public:
  virtual ~Connection() = default;

  virtual Dialect dialect() const noexcept = 0;
  // Runs one statement and reads every row of its result.
  virtual Result query(const Sql& sql, const Params& params = {}) = 0;
  // Runs one statement and returns the number of rows it changed.
  virtual std::int64_t execute(const Sql& sql, const Params& params = {}) = 0;

  // Sends a read ahead: the next query() of the same statement with the same
  // values takes its result. On PostgreSQL what is sent ahead goes out at
  // once, so the reads sent ahead cost one round trip together, not one
  // each; SQLite runs a read only when it is asked. A query() of another
  // statement, and any other call, first throws away, unread, what was sent
  // ahead before it. For reads only: a read sent ahead may never be asked.
  virtual void send_ahead(const Sql& sql, const Params& params = {}) {
    (void)sql;
    (void)params;
  }
  // Throws away what was sent ahead and not asked for (a connection going
  // back to its pool).
  virtual void drop_ahead() {}
  // Runs a script of several statements without parameters (migrations).
  virtual void execute_script(const Sql& script) = 0;

  // The reads sent ahead waited for on an event loop instead of a database
  // thread (PostgreSQL only; SQLite's reads never run on a loop).
  // While no-wait is on, a call that would have to wait for the server, or
  // send what was not sent ahead, throws WouldWait before it sends anything,
  // and the connection stays usable.
  enum class Awaiting : std::uint8_t { nothing, readable, writable };
  virtual void set_no_wait(bool on) { (void)on; }
  virtual bool no_wait() const noexcept { return false; }
  // Sends and reads what the socket takes and holds now, without waiting:
  // `nothing` once every read sent ahead has its answer in hand.
  virtual Awaiting advance_ahead() { return Awaiting::nothing; }
  virtual int socket() const noexcept { return -1; }
  // Past the deadline: the statements under way are cancelled and the
  // connection is given up.
  virtual void give_up() {}

  // Transactions. On SQLite a transaction takes the write lock when it
  // begins, so two writers never deadlock on a lock upgrade.
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual bool in_transaction() const = 0;

  // Liveness check before an idle connection is handed out again; false
  // when no answer has come by the deadline.
  virtual bool ping(std::chrono::steady_clock::time_point deadline) = 0;
  // True once the connection can no longer be used (lost server connection).
  virtual bool broken() const = 0;
};

// Thrown in no-wait mode (Connection::set_no_wait) where the connection
// would wait; the caller goes on on a database thread.
class WouldWait : public std::exception {
 public:
  const char* what() const noexcept override { return "the connection would wait"; }
};

// Rolls back unless committed, so a failure anywhere inside leaves the old
// state whole.
class Transaction {
 public:
  explicit Transaction(Connection& conn) : conn_(conn) { conn_.begin(); }
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    conn_.commit();
    done_ = true;
  }

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace kw::db
