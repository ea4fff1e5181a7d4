/*
 * Builds the typed parameters that statements bind and decodes the cells that results hold. A
 * typed getter fetches its cell through a bounds check, compares the stored kind with the one
 * asked for and throws when they do not fit, so a text is not quietly read as a number. Text, JSON
 * and blob getters then pass through give(), which copies or moves depending on how the Row was
 * made. The dialect kept in the Result widens a few checks for SQLite, which stores booleans and
 * JSON under other types. The end of the file undoes a transaction that was not committed.
 */
#include "db/sql.hpp"

#include <fmt/format.h>

#include <limits>

#include "db/error.hpp"

namespace kw::db {

std::string_view dialect_name(Dialect d) noexcept { return d == Dialect::Sqlite ? "sqlite" : "postgres"; }

namespace {

Param make(Param::Type type) {
  Param p;
  p.type = type;
  return p;
}

Param null_of(Param::Type type) {
  Param p = make(type);
  p.null = true;
  return p;
}

// The view returned for Other points into the cell itself, so it must be used while the result is
// alive; mismatch() formats it at once.
std::string_view kind_label(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::Null: return "NULL";
    case Cell::Kind::Integer: return "INTEGER";
    case Cell::Kind::Real: return "REAL";
    case Cell::Kind::Text: return "TEXT";
    case Cell::Kind::Bool: return "BOOLEAN";
    case Cell::Kind::Json: return "JSON";
    case Cell::Kind::Blob: return "BLOB";
    case Cell::Kind::Other: return c.text;
    case Cell::Kind::Taken: return "taken";
  }
  return "?";
}

}  // namespace

Param text(std::string value) {
  Param p = make(Param::Type::Text);
  p.text = std::move(value);
  return p;
}

Param text(const char* value) { return text(std::string(value)); }

Param text(std::optional<std::string> value) {
  // An absent value still carries its type beside the null flag, so whoever binds it can tell a
  // NULL text from a NULL integer.
  return value ? text(std::move(*value)) : null_of(Param::Type::Text);
}

Param int32(std::int32_t value) {
  Param p = make(Param::Type::Int32);
  p.integer = value;
  return p;
}

Param int64(std::int64_t value) {
  Param p = make(Param::Type::Int64);
  p.integer = value;
  return p;
}

Param int64(std::optional<std::int64_t> value) { return value ? int64(*value) : null_of(Param::Type::Int64); }

Param boolean(bool value) {
  Param p = make(Param::Type::Bool);
  p.integer = value ? 1 : 0;
  return p;
}

Param real(double value) {
  Param p = make(Param::Type::Real);
  p.real = value;
  return p;
}

Param real(std::optional<double> value) { return value ? real(*value) : null_of(Param::Type::Real); }

Param json(std::string json_text) {
  Param p = make(Param::Type::Json);
  p.text = std::move(json_text);
  return p;
}

Param json(std::optional<std::string> json_text) {
  return json_text ? json(std::move(*json_text)) : null_of(Param::Type::Json);
}

Param blob(std::string bytes) {
  Param p = make(Param::Type::Blob);
  p.text = std::move(bytes);
  return p;
}

void check_params(const Params& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // A blob may hold NUL bytes, and a null parameter's text is not looked at.
    if (p.null || (p.type != Param::Type::Text && p.type != Param::Type::Json)) continue;
    // The message counts from 1 to match the placeholders: the entry at index 0 is reported as
    // parameter 1, which is ?1 or $1.
    if (p.text.find('\0') != std::string::npos)
      throw DbError::sql(fmt::format("parameter {} holds a NUL character, which text cannot carry", i + 1));
  }
}

// ---- Row ----

const Cell& Row::cell(std::size_t col) const {
  // Checks the column only. The row index is used as given, so a Row must be made with an index
  // below the result's size().
  if (col >= result_->columns().size())
    throw DbError::sql(fmt::format("column index {} out of range (the result has {} columns)", col,
                                   result_->columns().size()));
  return result_->cell(index_, col);
}

Dialect Row::dialect() const noexcept { return result_->dialect(); }

// Compares names exactly, letter case included, and takes the first match when two columns share a
// name.
std::size_t Row::index_of(std::string_view name) const {
  const auto& cols = result_->columns();
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) return i;
  throw DbError::sql(fmt::format("no column found for name: {}", name));
}

// Looks the column name up without a bounds check, so `col` must have passed through cell() first.
// The same holds for mismatch().
void Row::fail(std::size_t col, std::string_view what) const {
  throw DbError::sql(fmt::format("error decoding column {} (`{}`): {}", col, result_->columns()[col], what));
}

void Row::mismatch(std::size_t col, std::string_view wanted) const {
  const Cell& c = result_->cell(index_, col);
  if (c.kind == Cell::Kind::Null) fail(col, fmt::format("unexpected NULL where {} is required", wanted));
  if (c.kind == Cell::Kind::Taken) fail(col, "read a second time from a row that handed its value over");
  fail(col, fmt::format("a {} value cannot be read as {}", kind_label(c), wanted));
}

bool Row::is_null(std::size_t col) const { return cell(col).kind == Cell::Kind::Null; }

// Although const, this changes the result when the row came from Result::take: `c` and `owned` are
// then the same cell, marked Taken before its text moves out. An ordinary row has no `taking_` and
// can be read repeatedly.
std::string Row::give(std::size_t col, const Cell& c) const {
  if (!taking_) return c.text;
  Cell& owned = taking_->cell(index_, col);
  owned.kind = Cell::Kind::Taken;
  return std::move(owned.text);
}

std::string Row::text(std::size_t col) const {
  const Cell& c = cell(col);
  if (c.kind != Cell::Kind::Text) mismatch(col, "TEXT");
  return give(col, c);
}

std::optional<std::string> Row::opt_text(std::size_t col) const {
  // A Taken cell is not Null, so a second read goes on to text() and throws instead of passing for
  // an absent value.
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Row::int64(std::size_t col) const {
  const Cell& c = cell(col);
  if (c.kind != Cell::Kind::Integer) mismatch(col, "a 64-bit integer");
  return c.integer;
}

std::optional<std::int64_t> Row::opt_int64(std::size_t col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::int32_t Row::int32(std::size_t col) const {
  const Cell& c = cell(col);
  if (c.kind != Cell::Kind::Integer) mismatch(col, "a 32-bit integer");
  // Checked before the cast, which would otherwise wrap: 2147483648 is refused here instead of
  // turning into -2147483648.
  if (c.integer < std::numeric_limits<std::int32_t>::min() || c.integer > std::numeric_limits<std::int32_t>::max())
    fail(col, fmt::format("{} is out of range for a 32-bit integer", c.integer));
  return static_cast<std::int32_t>(c.integer);
}

std::optional<std::int32_t> Row::opt_int32(std::size_t col) const {
  if (is_null(col)) return std::nullopt;
  return int32(col);
}

bool Row::boolean(std::size_t col) const {
  const Cell& c = cell(col);
  if (c.kind == Cell::Kind::Bool) return c.integer != 0;
  // SQLite keeps booleans as integers.
  if (c.kind == Cell::Kind::Integer && result_->dialect() == Dialect::Sqlite) return c.integer != 0;
  mismatch(col, "BOOLEAN");
}

double Row::real(std::size_t col) const {
  const Cell& c = cell(col);
  if (c.kind == Cell::Kind::Real) return c.real;
  // A REAL column of SQLite may hand back a whole number it stored as integer.
  if (c.kind == Cell::Kind::Integer && result_->dialect() == Dialect::Sqlite) {
    // Up to 2^53 (9007199254740992) every integer has an exact double. The next one,
    // 9007199254740993, would be rounded, so larger magnitudes fall through to the mismatch error.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (c.integer >= -kExact && c.integer <= kExact) return static_cast<double>(c.integer);
  }
  mismatch(col, "REAL");
}

std::optional<double> Row::opt_real(std::size_t col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}

std::string Row::json_text(std::size_t col) const {
  const Cell& c = cell(col);
  if (c.kind == Cell::Kind::Json) return give(col, c);
  // SQLite hands JSON back as plain text, which is returned without being parsed. On PostgreSQL a
  // text column is refused, since jsonb arrives there with a kind of its own.
  if (c.kind == Cell::Kind::Text && result_->dialect() == Dialect::Sqlite) return give(col, c);
  mismatch(col, "JSON");
}

std::optional<std::string> Row::opt_json_text(std::size_t col) const {
  if (is_null(col)) return std::nullopt;
  return json_text(col);
}

std::string Row::blob(std::size_t col) const {
  const Cell& c = cell(col);
  if (c.kind != Cell::Kind::Blob) mismatch(col, "BLOB");
  return give(col, c);
}

// ---- Transaction ----

Transaction::~Transaction() {
  // `done_` is set after the connection's commit returns, so a commit that throws still leads to a
  // rollback here.
  if (done_) return;
  try {
    // An exception leaving a destructor would end the process, and this one often runs while
    // another exception is already unwinding.
    conn_.rollback();
  } catch (...) {
    // The pool discards a connection left inside a transaction.
  }
}

}  // namespace kw::db
