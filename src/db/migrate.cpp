/*
 * Brings a database up to the built-in migrations by comparing them with the rows recorded in the
 * bookkeeping table. On PostgreSQL the entry point first takes an advisory lock on the connection,
 * on SQLite it relies on each migration's own transaction; both then follow the same path. That
 * path creates the table if needed, refuses partial or unknown history, and applies what is absent
 * in ascending version. A script and its record commit together, so an interrupted run can be
 * repeated and continues after the last committed version.
 */
#include "db/migrate.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "db/error.hpp"

namespace kw::db::migrate {

namespace {

constexpr Sql kCreateBookkeeping{
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version BIGINT NOT NULL PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version BIGINT NOT NULL PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BYTEA NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")"};

constexpr Sql kFirstPartial{
    "SELECT version FROM schema_migrations WHERE success = 0 ORDER BY version LIMIT 1",
    "SELECT version FROM schema_migrations WHERE success = FALSE ORDER BY version LIMIT 1"};

constexpr Sql kRecorded{"SELECT version, checksum FROM schema_migrations ORDER BY version"};

constexpr Sql kRecordedChecksum{"SELECT checksum FROM schema_migrations WHERE version = ?1",
                                "SELECT checksum FROM schema_migrations WHERE version = $1"};

// The row is written before the duration is known, so execution_time starts as -1 and is filled in
// after the commit.
constexpr Sql kRecord{
    "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
    "VALUES (?1, ?2, TRUE, ?3, -1)",
    "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
    "VALUES ($1, $2, TRUE, $3, -1)"};

constexpr Sql kSetExecutionTime{"UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2",
                                "UPDATE schema_migrations SET execution_time = $1 WHERE version = $2"};

constexpr Sql kCurrentDatabase{"SELECT current_database()"};
constexpr Sql kLock{"SELECT pg_advisory_lock($1)"};
constexpr Sql kUnlock{"SELECT pg_advisory_unlock($1)"};

// The result is raw bytes, not hex, and may contain zero bytes, so the string is built with the
// explicit length.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw DbError::migrate("while executing migrations: digest computation failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The checksum covers the text of the requested dialect only, so the same version can have
// different checksums on SQLite and PostgreSQL. Changing even white space in an applied script
// makes later runs refuse that database.
std::vector<Migration> build(Dialect dialect) {
  std::vector<Migration> out;
  for (const Script& s : embedded_scripts(dialect))
    out.push_back(Migration{s.version, s.description, s.sql, digest(EVP_sha384(), s.sql.text(dialect))});
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

// Every process of this system that migrates a database takes the same key.
std::int64_t lock_key(std::string_view database) {
  // Hashing the database name gives each database its own key, since the lock number alone carries
  // no name.
  std::string h = digest(EVP_sha256(), "kompasswerft migrations " + std::string(database));
  std::uint64_t key = 0;
  // Takes the first eight digest bytes, most significant first: bytes 01, 02 at the front give
  // 0x0102 followed by the other six. The cast to unsigned char matters where char is signed,
  // because a byte such as 0x80 would otherwise extend its sign over the bits already collected.
  for (int i = 0; i < 8; ++i) key = (key << 8) | static_cast<unsigned char>(h[static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(key);
}

// Runs a bookkeeping step; an access-layer failure becomes the runner's own.
template <class F>
auto step(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const DbError& e) {
    // Errors that already belong to the runner pass unchanged, so nested steps don't add the
    // prefix twice.
    if (e.kind() == DbError::Kind::Migrate) throw;
    throw DbError::migrate("while executing migrations: " + e.message(), e.causes());
  }
}

DbError modified(std::int64_t version) {
  return DbError::migrate(fmt::format("migration {} was previously applied but has been modified", version));
}

// Applies one migration in its own transaction. On SQLite the transaction
// takes the write lock first; the version is checked again under it, so a
// second process migrating the same file at the same time skips what the
// first one has just applied instead of failing.
void apply(Connection& conn, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  {
    // The lambda returns the transaction as a temporary that is constructed directly in tx, so
    // wrapping it in step needs no move.
    Transaction tx = step([&]() -> Transaction { return Transaction(conn); });
    Result again = step([&] { return conn.query(kRecordedChecksum, {int64(m.version)}); });
    if (auto row = again.first()) {
      if (step([&] { return row->blob(0); }) != m.checksum) throw modified(m.version);
      return;  // applied meanwhile by another process; the guard rolls back
    }
    try {
      conn.execute_script(m.sql);
    } catch (const DbError& e) {
      throw DbError::migrate(fmt::format("while executing migration {}: {}", m.version, e.message()), e.causes());
    }
    // Recording inside the script's transaction keeps the two in agreement: if the insert or the
    // commit fails, the script's changes are rolled back too.
    step([&] {
      return conn.execute(kRecord, {int64(m.version), text(std::string(m.description)), blob(m.checksum)});
    });
    step([&] { tx.commit(); });
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  // Runs after the commit, outside the transaction. If it fails the call throws, but the migration
  // stays applied and the next run skips it, with -1 left as its duration. The measured time, in
  // nanoseconds, includes waiting for the transaction to start.
  step([&] { return conn.execute(kSetExecutionTime, {int64(elapsed.count()), int64(m.version)}); });
}

void run_locked(Connection& conn, std::optional<std::int64_t> up_to) {
  const auto& set = migrations(conn.dialect());
  step([&] { return conn.execute(kCreateBookkeeping); });

  Result partial = step([&] { return conn.query(kFirstPartial); });
  if (auto row = partial.first()) {
    throw DbError::migrate(fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                                       step([&] { return row->int64(0); }), kBookkeepingTable));
  }

  Result recorded = step([&] { return conn.query(kRecorded); });
  std::vector<std::pair<std::int64_t, std::string>> applied;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    Row row = recorded.row(i);
    applied.emplace_back(step([&] { return row.int64(0); }), step([&] { return row.blob(1); }));
  }
  // Checked before the first script runs, so a database migrated by a newer build is refused
  // before its schema is touched. The limit in up_to plays no part here.
  for (const auto& [version, checksum] : applied) {
    // A copy: clang 14 cannot capture a structured binding.
    bool known = std::any_of(set.begin(), set.end(), [v = version](const Migration& m) { return m.version == v; });
    if (!known)
      throw DbError::migrate(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
  }

  // Looks up each version instead of comparing with the highest one recorded, so gaps are filled:
  // with 1 and 3 recorded and 1, 2, 3 built in, only 2 runs. With up_to = 2 the loop ends at 3,
  // and later checksums are not compared.
  for (const Migration& m : set) {
    if (up_to && m.version > *up_to) break;
    auto it = std::find_if(applied.begin(), applied.end(), [&](const auto& a) { return a.first == m.version; });
    if (it != applied.end()) {
      if (it->second != m.checksum) throw modified(m.version);
      continue;
    }
    apply(conn, m);
  }
}

}  // namespace

const std::vector<Migration>& migrations(Dialect dialect) {
  // Both lists are built once, on the first call for either dialect, and C++ makes that
  // initialization thread-safe. The returned reference stays valid until the program ends.
  static const std::vector<Migration> sqlite = build(Dialect::Sqlite);
  static const std::vector<Migration> postgres = build(Dialect::Postgres);
  return dialect == Dialect::Sqlite ? sqlite : postgres;
}

void run(Connection& conn, std::optional<std::int64_t> up_to) {
  if (conn.dialect() == Dialect::Sqlite) {
    run_locked(conn, up_to);
    return;
  }
  // Two processes starting against one PostgreSQL database migrate one after
  // the other.
  std::int64_t key = step([&] {
    Result r = conn.query(kCurrentDatabase);
    return lock_key(r.row(0).text(0));
  });
  // The lock belongs to the database session rather than to a transaction, so it spans the
  // separate commits of all migrations and must be released on this same connection.
  step([&] { return conn.query(kLock, {int64(key)}); });
  try {
    run_locked(conn, up_to);
  } catch (...) {
    // The connection goes back to the pool: it must not keep the lock.
    try {
      // A failure to unlock is swallowed so that the caller gets the error that stopped the
      // migration.
      conn.query(kUnlock, {int64(key)});
    } catch (...) {
    }
    throw;
  }
  step([&] { return conn.query(kUnlock, {int64(key)}); });
}

}  // namespace kw::db::migrate
