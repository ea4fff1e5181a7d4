#include "db/db.hpp"

#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "db/postgres.hpp"
#include "db/sqlite.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"

namespace kw::db {

bool is_sqlite_url(std::string_view url) noexcept { return url.starts_with("sqlite:"); }

bool is_postgres_url(std::string_view url) noexcept {
  return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

Db::Db(Private, Dialect dialect, std::shared_ptr<Pool> pool) : dialect_(dialect), pool_(std::move(pool)) {}

Db::~Db() = default;

std::size_t Db::max_connections() const noexcept { return pool_->settings().max_connections; }

Task<std::shared_ptr<Db>> Db::connect(std::string url, std::chrono::milliseconds wait_limit) {
  const std::string trimmed(util::trim_unicode(url));
  if (trimmed.empty()) throw DbError::missing_url();

  PoolSettings settings;
  settings.acquire_timeout = wait_limit;
  Pool::Factory factory;
  Dialect dialect;
  if (is_sqlite_url(trimmed)) {
    dialect = Dialect::Sqlite;
    SqliteOptions options = SqliteOptions::parse(trimmed);
    // Every connection to an in-memory database would see a database of its
    // own: keep exactly one, open for the life of the pool.
    if (options.in_memory || trimmed.find(":memory:") != std::string::npos) {
      settings.max_connections = 1;
      settings.idle_timeout.reset();
      settings.max_lifetime.reset();
    }
    factory = [options, wait_limit](Pool::Clock::time_point) { return open_sqlite(options, wait_limit); };
  } else if (is_postgres_url(trimmed)) {
    dialect = Dialect::Postgres;
    factory = [trimmed, wait_limit](Pool::Clock::time_point deadline) {
      return open_postgres(trimmed, wait_limit, deadline);
    };
  } else {
    auto colon = trimmed.find(':');
    throw DbError::unsupported_scheme(colon == std::string::npos ? trimmed : trimmed.substr(0, colon));
  }

  auto pool = std::make_shared<Pool>(std::move(factory), settings);
  // The first connection is made now, so that a bad URL fails at start-up.
  auto first = runtime::blocking::run([pool] { auto lease = pool->acquire(); }, runtime::blocking::Pool::database);
  co_await std::move(first);
  co_return std::make_shared<Db>(Private{}, dialect, std::move(pool));
}

Task<void> Db::run_migrations() {
  try {
    co_await with_connection([](Connection& conn) { migrate::run(conn); });
  } catch (const DbError& e) {
    if (e.kind() == DbError::Kind::Migrate) throw;
    // No connection could be had.
    throw DbError::migrate("while executing migrations: " + e.message(), e.causes());
  }
}

Task<void> Db::close() {
  auto pool = pool_;
  auto closing = runtime::blocking::run([pool] { pool->close(); }, runtime::blocking::Pool::database);
  co_await std::move(closing);
}

Task<void> Db::run_on_connection(std::function<void(Connection&)> work) {
  auto pool = pool_;
  // The wait for a database thread counts against the limit as well.
  const auto deadline = Pool::Clock::now() + pool->settings().acquire_timeout;
  auto job = runtime::blocking::run(
      [pool, &work, deadline] {
        Pool::Lease lease = pool->acquire(deadline);
        work(*lease);
      },
      runtime::blocking::Pool::database);
  co_await std::move(job);
}

}  // namespace kw::db
