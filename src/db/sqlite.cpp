/*
 * Turns a SQLite database URL into options, opens the file with them and serves the Connection
 * interface on the handle. A query or execute goes through prepare(), which checks the parameters,
 * fetches or creates the cached statement and binds the values; the statement is then stepped to
 * its end and reset by its Bound wrapper. Rows are copied into a Result before that reset, so
 * nothing returned points into SQLite's memory. Engine failures are turned into DbError with
 * SQLite's code and message. Opening also sets the lock timeout and foreign key enforcement, which
 * SQLite keeps per connection.
 */
#include "db/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <unordered_map>
#include <utility>
#include <fmt/format.h>

#include "db/error.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace kw::db {

namespace {

// Decodes %XX pairs and leaves other characters alone, a plus sign included. For "a%20b" the
// digits 2 and 0 give 2 * 16 + 0 = 32, a space, and the index skips both digits. `url` serves the
// error message only.
std::string percent_decode(std::string_view s, std::string_view url) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The bounds test keeps a cut-off escape such as a final "%4" from reading past the end; it
    // yields -1 and is refused like a bad digit.
    int hi = i + 2 < s.size() ? util::hex::digit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? util::hex::digit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) throw DbError::sql(fmt::format("invalid percent-encoding in database URL {}", url));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Characters that may stand unescaped in the path of a "file:" URI.
bool uri_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '-' || c == '_' || c == '~';
}

// Escaping matters most for '?', '#' and '%', which would end the path or start an escape in a
// URI: "a b?.db" becomes "file:a%20b%3F.db".
std::string file_uri(std::string_view path) {
  std::string out = "file:";
  for (char c : path) {
    if (uri_plain(c)) {
      out.push_back(c);
    } else {
      // Without the cast a byte above 127 could be a negative char and be printed with a minus
      // sign.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Call this right after the failing call, because the code and message come from the handle's
// latest error and another call on it may replace them. `rc` counts only when there is no handle.
[[noreturn]] void throw_sqlite(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError::sql(fmt::format("error returned from database: (code: {}) {}", code, msg), EngineCode{code, {}});
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Semicolons count as blank, so a closing ";" passes. An SQL comment does not.
bool only_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  return true;
}

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    // Statements are finalized before the close; otherwise sqlite3_close_v2 would keep the handle
    // half alive until the last of them was gone.
    statements_.clear();
    sqlite3_close_v2(db_);
  }

  Dialect dialect() const noexcept override { return Dialect::Sqlite; }

  Result query(const Sql& sql, const Params& params) override {
    // The binding borrows the bytes in `params`, which outlive `stmt` because they belong to the
    // caller.
    Bound stmt = prepare(sql, params);
    int n = sqlite3_column_count(stmt.get());
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt.get(), i);
      names.emplace_back(name ? name : "");
    }
    Result result(Dialect::Sqlite, std::move(names));
    while (true) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw_sqlite(db_, rc);
      // Cells go in row by row, left to right, the order from which Result computes a cell's
      // position. With two columns, row 1 column 0 is the third cell pushed.
      for (int i = 0; i < n; ++i) result.push(read_cell(stmt.get(), i));
    }
    return result;
  }

  std::int64_t execute(const Sql& sql, const Params& params) override {
    Bound stmt = prepare(sql, params);
    // Steps past any rows, such as those of a RETURNING clause, so that the statement runs to its
    // end.
    while (true) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw_sqlite(db_, rc);
    }
    // SQLite counts the rows touched directly by the latest INSERT, UPDATE or DELETE, leaving out
    // those changed by triggers or foreign key actions.
    return sqlite3_changes64(db_);
  }

  void execute_script(const Sql& script) override {
    // sqlite3_exec wants a terminated text.
    std::string text(script.text(Dialect::Sqlite));
    // c_str() would end at the first NUL and the rest of the script would be skipped without an
    // error.
    if (text.find('\0') != std::string::npos) throw DbError::sql("script holds a NUL character");
    // Statements run one after another and the first failure stops the script. What ran before it
    // stays in effect unless the caller had opened a transaction.
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  }

  void begin() override { run_plain("BEGIN IMMEDIATE"); }
  void commit() override { run_plain("COMMIT"); }
  void rollback() override { run_plain("ROLLBACK"); }
  // Asks the engine instead of keeping a flag, because SQLite may roll a transaction back by
  // itself after some errors, such as a full disk.
  bool in_transaction() const override { return sqlite3_get_autocommit(db_) == 0; }

  // The deadline is not needed: the statement reads no table, so it waits for no lock and no
  // server.
  bool ping(std::chrono::steady_clock::time_point) override { return sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool broken() const override { return false; }

 private:
  void run_plain(const char* text) {
    int rc = sqlite3_exec(db_, text, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  }

  // A statement of the cache, bound for one use; reset and unbound when the
  // use ends, so it never holds a pointer into parameters that are gone.
  class Bound {
   public:
    explicit Bound(sqlite3_stmt* stmt) : stmt_(stmt) {}
    // Empties the source, so the statement is reset once, by the last holder, and not while it is
    // still in use.
    Bound(Bound&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    ~Bound() {
      if (!stmt_) return;
      // The reset also ends the statement's read, which would otherwise keep its lock on the
      // database.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    Bound& operator=(Bound&&) = delete;
    sqlite3_stmt* get() const noexcept { return stmt_; }

   private:
    sqlite3_stmt* stmt_;
  };

  // Each statement is parsed once per connection and kept.
  sqlite3_stmt* cached(std::string_view text) {
    // Looks up by address and length, not by content. The stored key is a view, which stays valid
    // because statement texts are constants of the program.
    auto it = statements_.find(text);
    if (it != statements_.end()) return it->second.get();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                &tail);
    // Takes ownership before the checks below, so a statement refused by one of them is finalized
    // as the exception leaves.
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    // SQLite reports success but gives no statement for a text that is empty or holds only
    // comments.
    if (!stmt) throw DbError::sql("statement text holds no statement");
    // SQLite compiles the first statement and points `tail` behind it. "SELECT 1; " passes, while
    // "SELECT 1; SELECT 2" is refused instead of losing its second half.
    if (tail && !only_blank(std::string_view(tail, text.data() + text.size() - tail)))
      throw DbError::sql("statement text holds more than one statement");
    return statements_.emplace(text, std::move(stmt)).first->second.get();
  }

  Bound prepare(const Sql& sql, const Params& params) {
    check_params(params);
    // Wrapped before the count check and the binding, so a throw from either still resets the
    // cached statement for its next use.
    Bound stmt(cached(sql.text(Dialect::Sqlite)));
    // SQLite returns the highest placeholder number, so a ?1 used twice counts once and needs one
    // value.
    int expected = sqlite3_bind_parameter_count(stmt.get());
    if (expected != static_cast<int>(params.size()))
      throw DbError::sql(fmt::format("statement expects {} parameters, {} given", expected, params.size()));
    // SQLite numbers placeholders from 1, the vector from 0.
    for (std::size_t i = 0; i < params.size(); ++i) bind(stmt.get(), static_cast<int>(i + 1), params[i]);
    return stmt;
  }

  void bind(sqlite3_stmt* stmt, int index, const Param& p) {
    int rc;
    if (p.null) {
      rc = sqlite3_bind_null(stmt, index);
    } else {
      switch (p.type) {
        case Param::Type::Text:
        case Param::Type::Json:
          // SQLITE_STATIC makes SQLite keep the pointer without copying. An empty string still has
          // a non-null data(), so it is stored as empty text and not as NULL.
          rc = sqlite3_bind_text64(stmt, index, p.text.data(), p.text.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Param::Type::Blob:
          rc = sqlite3_bind_blob64(stmt, index, p.text.data(), p.text.size(), SQLITE_STATIC);
          break;
        case Param::Type::Int32:
        case Param::Type::Int64:
        case Param::Type::Bool:
          rc = sqlite3_bind_int64(stmt, index, p.integer);
          break;
        case Param::Type::Real:
          rc = sqlite3_bind_double(stmt, index, p.real);
          break;
        default:
          rc = SQLITE_MISUSE;
      }
    }
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  }

  static Cell read_cell(sqlite3_stmt* stmt, int i) {
    Cell c;
    // SQLite types each value, not each column, so the kind is asked for again on every row.
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        c.kind = Cell::Kind::Integer;
        c.integer = sqlite3_column_int64(stmt, i);
        break;
      case SQLITE_FLOAT:
        c.kind = Cell::Kind::Real;
        c.real = sqlite3_column_double(stmt, i);
        break;
      case SQLITE_TEXT: {
        c.kind = Cell::Kind::Text;
        // The pointer is fetched before the byte count, as SQLite advises, since fetching the text
        // may convert it and change its length. Using the count keeps embedded NULs.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        c.text.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        break;
      }
      case SQLITE_BLOB: {
        c.kind = Cell::Kind::Blob;
        auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        c.text.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        break;
      }
      default:
        c.kind = Cell::Kind::Null;
    }
    return c;
  }


  sqlite3* db_;
  std::unordered_map<std::string_view, StmtPtr, SameStatement, SameStatement> statements_;
};

// A new database file holds password hashes and keys: create it readable by
// its owner only, before SQLite would create it with its default mode.
void create_private_file(const std::string& path) {
  // O_EXCL leaves an existing file and its mode untouched. SQLite accepts the new, empty file as
  // an empty database.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Any failure (the file exists, a missing directory) is left to SQLite's own
  // open, which reports it.
}

// A named constant: clang 14 crashes on a consteval temporary passed by reference.
constexpr Sql kForeignKeysOn{"PRAGMA foreign_keys = ON"};

}  // namespace

SqliteOptions SqliteOptions::parse(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("sqlite://")) {
    rest = url.substr(9);
  } else if (url.starts_with("sqlite:")) {
    rest = url.substr(7);
  } else {
    throw DbError::sql(fmt::format("not a SQLite database URL: {}", url));
  }
  SqliteOptions o;
  std::string_view query;
  // The split comes before decoding, so a file name may contain a question mark written as %3F.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  o.path = percent_decode(rest, url);
  if (o.path == ":memory:") o.in_memory = true;

  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // For "mode=ro&cache=shared" the first pass takes "mode=ro" and leaves "cache=shared"; with no
    // '&' left, the query becomes empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tolerates a doubled or trailing '&'.
    if (pair.empty()) continue;
    // Splits at the first '=', so a value may contain more of them.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      throw DbError::sql(fmt::format("database URL option without a value: {}", pair));
    std::string key = percent_decode(pair.substr(0, eq), url);
    std::string value = percent_decode(pair.substr(eq + 1), url);
    auto bad_value = [&] {
      return DbError::sql(fmt::format("unknown value \"{}\" for `{}` in database URL", value, key));
    };
    if (key == "mode") {
      if (value == "ro") {
        o.mode = Mode::ReadOnly;
      } else if (value == "rw") {
        o.mode = Mode::ReadWrite;
      } else if (value == "rwc") {
        o.mode = Mode::ReadWriteCreate;
      } else if (value == "memory") {
        o.mode = Mode::Memory;
        o.in_memory = true;
      } else {
        throw bad_value();
      }
    } else if (key == "cache") {
      if (value == "shared") {
        o.cache = 1;
      } else if (value == "private") {
        o.cache = -1;
      } else {
        throw bad_value();
      }
    } else if (key == "immutable") {
      if (value == "true") {
        o.immutable = true;
      } else if (value == "false") {
        o.immutable = false;
      } else {
        throw bad_value();
      }
    } else if (key == "vfs") {
      o.vfs = value;
    } else {
      // A misspelt option stops the start instead of being ignored.
      throw DbError::sql(fmt::format("unknown query parameter `{}` while parsing database URL", key));
    }
  }
  // An empty file name would give each connection a private temporary
  // database, silently losing every write.
  if (o.path.empty() && !o.in_memory) throw DbError::sql("the SQLite database URL names no file");
  return o;
}

std::unique_ptr<Connection> open_sqlite(const SqliteOptions& o, std::chrono::milliseconds timeout) {
  // SQLite's allocation statistics take one process-wide mutex on every
  // allocation, so readers on different threads queued behind each other.
  // Nothing reads the statistics; this only counts before SQLite starts.
  static const bool no_statistics = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)no_statistics;
  // The pool lends a connection to one thread at a time, so its own mutex
  // would guard nothing.
  int flags = SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX;
  if (o.in_memory) {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
  } else if (o.mode == SqliteOptions::Mode::ReadOnly) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    create_private_file(o.path);
  }
  // Zero sets neither flag and leaves the choice to SQLite's default.
  if (o.cache > 0) flags |= SQLITE_OPEN_SHAREDCACHE;
  if (o.cache < 0) flags |= SQLITE_OPEN_PRIVATECACHE;

  std::string filename = o.path;
  if (o.immutable) {
    // SQLite takes this setting only as a URI parameter, hence the escaped path and the URI flag.
    // It promises that the file does not change, so SQLite skips locking and change checks.
    filename = file_uri(o.path) + "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  if (filename.find('\0') != std::string::npos) throw DbError::sql("the SQLite file name holds a NUL character");

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, o.vfs.empty() ? nullptr : o.vfs.c_str());
  if (rc != SQLITE_OK) {
    // Copied before the close below, which frees the handle that owns the message. A failed open
    // usually still returns a handle, and that must be closed too.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    // Named in full: a start in the wrong directory opens another file.
    std::error_code ec;
    // The error_code form does not throw, so a missing working directory cannot hide the database
    // error; the message then shows the path as given.
    const auto where = std::filesystem::absolute(o.path, ec);
    throw DbError::sql(fmt::format("error returned from database: (code: {}) {}: {}", code, msg,
                                   util::quote_for_log(ec ? o.path : where.lexically_normal().string())),
                       EngineCode{code, {}});
  }
  // From here the connection owns the handle, so a failure in the set-up below closes it.
  auto conn = std::make_unique<SqliteConnection>(db);
  sqlite3_extended_result_codes(db, 1);
  // SQLite takes an int of milliseconds. The cap of 1 << 30, about 12 days, keeps a huge timeout
  // from overflowing the cast.
  sqlite3_busy_timeout(db, static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 1 << 30)));
  conn->execute_script(kForeignKeysOn);
  return conn;
}

}  // namespace kw::db
