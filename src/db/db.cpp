#include "db/db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "db/postgres.hpp"
#include "db/sqlite.hpp"
#include "runtime/blocking.hpp"
#include "runtime/ready.hpp"
#include "util/text.hpp"

namespace kw::db {

bool is_sqlite_url(std::string_view url) noexcept { return url.starts_with("sqlite:"); }

bool is_postgres_url(std::string_view url) noexcept {
  return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

namespace {

// The scheme a refused URL is named by: the text before its first ":" (all
// of it without one) when that reads as a short URL scheme. Anything else
// may be a keyword/value connection string with its password in it.
std::string refused_scheme(std::string_view url) {
  constexpr std::size_t kLongest = 32;
  const std::string_view scheme = url.substr(0, url.find(':'));
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
  const bool plain = !scheme.empty() && scheme.size() <= kLongest && letter(scheme.front()) &&
                     std::all_of(scheme.begin(), scheme.end(), scheme_char);
  return plain ? std::string(scheme) : std::string("not a postgres:// or sqlite: URL");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> describe_url(std::string_view url) {
  const std::string trimmed(util::trim_unicode(url));
  if (is_postgres_url(trimmed)) return postgres_target(trimmed);
  if (!is_sqlite_url(trimmed)) return {};
  try {
    const SqliteOptions options = SqliteOptions::parse(trimmed);
    if (options.in_memory) return {{"database", options.path}};
    std::error_code ec;
    const auto file = std::filesystem::absolute(options.path, ec);
    return {{"database", ec ? options.path : file.lexically_normal().string()}};
  } catch (const DbError&) {
    return {};
  }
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
    throw DbError::unsupported_scheme(refused_scheme(trimmed));
  }

  auto pool = std::make_shared<Pool>(std::move(factory), settings);
  // The first connection is made now, so that a bad URL fails at start-up.
  auto first = runtime::blocking::run([pool] { auto lease = pool->acquire(); }, runtime::blocking::Pool::database);
  co_await std::move(first);
  co_return std::make_shared<Db>(Private{}, dialect, std::move(pool));
}

Task<void> Db::run_migrations() {
  std::optional<DbError> failure;
  try {
    co_await with_connection([](Connection& conn) { migrate::run(conn); });
  } catch (const DbError& e) {
    failure = e;
  }
  if (!failure) co_return;
  if (failure->kind() == DbError::Kind::Migrate) throw *failure;
  // No connection could be had.
  throw DbError::migrate("while executing migrations: " + failure->message(), failure->causes());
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

namespace {

// No-wait mode for as long as the connection is driven from the loop; a
// connection left while its answers are still awaited (the task dropped) is
// given up, so that nothing waits for them when it goes back to the pool.
class DrivenOnLoop {
 public:
  explicit DrivenOnLoop(Connection& c) : c_(c) { c_.set_no_wait(true); }
  ~DrivenOnLoop() {
    c_.set_no_wait(false);
    if (!answered_) c_.give_up();
  }
  DrivenOnLoop(const DrivenOnLoop&) = delete;
  DrivenOnLoop& operator=(const DrivenOnLoop&) = delete;
  void answered() noexcept { answered_ = true; }

 private:
  Connection& c_;
  bool answered_ = false;
};

}  // namespace

Task<void> Db::with_reads_ahead(Reads reads) {
  bool done = false;
  if (dialect_ == Dialect::Postgres) {
    auto on_loop = try_reads_on_loop(reads);
    done = co_await std::move(on_loop);
  }
  if (done) co_return;
  auto on_thread = run_on_connection([&reads](Connection& c) {
    if (reads.send) reads.send(c);
    if (reads.read) reads.read(c);
  });
  co_await std::move(on_thread);
}

// False, with nothing read, when no connection is at hand; false, with the
// connection back in the pool, when the reads would have to wait.
Task<bool> Db::try_reads_on_loop(const Reads& reads) {
  std::optional<Pool::Lease> lease = pool_->try_acquire();
  if (!lease) co_return false;
  Connection& c = **lease;
  DrivenOnLoop on_loop(c);
  bool would_wait = false;
  std::exception_ptr refused;  // a read refused before it was sent (a value it cannot bind)
  try {
    if (reads.send) reads.send(c);
  } catch (const WouldWait&) {
    would_wait = true;
  } catch (...) {
    refused = std::current_exception();
  }
  if (would_wait) {
    on_loop.answered();  // nothing was sent
    co_return false;
  }
  if (refused && c.broken()) std::rethrow_exception(refused);
  const auto limit = pool_->settings().acquire_timeout;
  const auto deadline = Pool::Clock::now() + limit;
  for (auto awaiting = c.advance_ahead(); awaiting != Connection::Awaiting::nothing; awaiting = c.advance_ahead()) {
    auto wait = runtime::wait_ready(
        c.socket(), awaiting == Connection::Awaiting::writable ? runtime::Ready::write : runtime::Ready::read, deadline);
    const bool ready = co_await std::move(wait);
    if (!ready) throw DbError::sql(fmt::format("the database did not answer within {} ms", limit.count()));
  }
  on_loop.answered();
  // The answers to what went out before it are in, so the connection goes
  // back whole.
  if (refused) std::rethrow_exception(refused);
  try {
    if (reads.read) reads.read(c);
  } catch (const WouldWait&) {
    would_wait = true;
  }
  co_return !would_wait;
}

}  // namespace kw::db
