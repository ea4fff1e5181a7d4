/*
 * Creates and removes the throwaway databases behind the backend tests and runs small statements
 * on them synchronously. Scratch::create prepares a directory or a schema and a URL that leads to
 * it; the fixtures open handles on that URL. TearDown closes the handles before the Scratch is
 * destroyed, so nothing is still connected when the file or schema goes. PostgreSQL schemas are
 * created and dropped over a separate administrative handle.
 */
#include "support/scratch_db.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "db/account_sql.hpp"
#include "db/accounts_tx.hpp"
#include "util/text.hpp"

namespace kw::test {
using namespace kw::db;

namespace {

// Each draw adds 16 digits and the surplus is cut off: n = 16 takes one draw, n = 20 takes two and
// drops 12 digits.
std::string random_hex(std::size_t n) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  while (out.size() < n) out += fmt::format("{:016x}", gen());
  out.resize(n);
  return out;
}

// One administrative handle per test process for creating and dropping schemas.
std::shared_ptr<Db> admin() {
  // Connected on first use, so a run with SQLite alone never needs a PostgreSQL server.
  static std::shared_ptr<Db> handle = sync(Db::connect(postgres_url()));
  return handle;
}

constexpr Sql kSetScratchName{"SELECT set_config('kw.scratch_schema', $1, false)"};
constexpr Sql kCreateScratch{
    "DO $$ BEGIN EXECUTE format('CREATE SCHEMA %I', current_setting('kw.scratch_schema')); END $$"};
constexpr Sql kDropScratch{
    "DO $$ BEGIN EXECUTE format('DROP SCHEMA %I CASCADE', current_setting('kw.scratch_schema')); END $$"};

// Both statements must run on the same connection, since the setting is visible only in its own
// session.
void run_on_schema(const std::string& schema, const Sql& statement) {
  sync(admin()->with_connection([&](Connection& c) {
    c.query(kSetScratchName, {text(schema)});
    c.execute_script(statement);
  }));
}

}  // namespace

std::string backend_label(Backend b) { return b == Backend::Sqlite ? "sqlite" : "postgres"; }

std::string param_name(const ::testing::TestParamInfo<Backend>& info) { return backend_label(info.param); }

std::string postgres_url() {
  const char* url = std::getenv("KW_TEST_PG_URL");
  return url ? url : "";
}

std::unique_ptr<Scratch> Scratch::create(Backend backend) {
  std::unique_ptr<Scratch> s(new Scratch(backend));
  if (backend == Backend::Sqlite) {
    auto base = std::filesystem::temp_directory_path() / ("kw-db-test-" + random_hex(16));
    std::filesystem::create_directories(base);
    s->dir_ = base.string();
    s->path_ = (base / "kompasswerft.db").string();
    s->url_ = "sqlite:" + s->path_;
    return s;
  }
  std::string base = postgres_url();
  if (base.empty()) return nullptr;
  s->schema_ = "kw_t_" + random_hex(16);
  run_on_schema(s->schema_, kCreateScratch);
  // The search path makes unqualified table names resolve to the new schema. A base URL without a
  // query gets "?options=...", one ending in "?a=b" gets "&options=..."; %3D is the encoded equals
  // sign inside the value.
  s->url_ = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + s->schema_;
  return s;
}

Scratch::~Scratch() {
  // An exception leaving a destructor would end the test process, so a failed cleanup is
  // swallowed.
  try {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (!schema_.empty()) run_on_schema(schema_, kDropScratch);
  } catch (...) {
  }
}

Result query(Db& db, const Sql& sql, Params params) {
  return sync(db.with_connection([&](Connection& c) { return c.query(sql, params); }));
}

std::int64_t execute(Db& db, const Sql& sql, Params params) {
  return sync(db.with_connection([&](Connection& c) { return c.execute(sql, params); }));
}

void script(Db& db, const Sql& sql) {
  sync(db.with_connection([&](Connection& c) { c.execute_script(sql); }));
}

std::vector<std::string> texts(const Result& result) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < result.size(); ++i) out.push_back(result.row(i).text(0));
  return out;
}

Task<void> create_staff_user(db::Db& db, std::string user_id, std::string username, std::string password_hash,
                             std::string created_at, std::string role_slug) {
  const bool without_role = role_slug.empty();
  // The account is always created with a role; for an empty role_slug, "student" stands in until
  // the delete below removes it. user_id is copied here because that delete still needs it.
  auto made = db::create_staff_user_with_role(db, user_id, std::move(username), std::move(password_hash),
                                              std::move(created_at), without_role ? "student" : std::move(role_slug));
  co_await std::move(made);
  if (!without_role) co_return;
  // The delete is keyed by the trimmed id, so surrounding whitespace in user_id does not matter.
  auto drop = [id = std::string(util::trim_unicode(user_id))](Connection& c) { c.execute(account_sql::kDeleteRoles, {text(id)}); };
  co_await db.with_connection(std::move(drop));
}

Task<void> set_user_role(db::Db& db, std::string user_id, std::string role_slug) {
  // Capturing by reference works because the coroutine frame holds the strings until the awaited
  // change is done.
  co_await db::serialized_admin_change(db, [&](db::AdminChangeTx& tx) { tx.set_role(user_id, role_slug); });
}

Task<bool> set_user_blocked(db::Db& db, std::string user_id, bool blocked) {
  co_return co_await db::serialized_admin_change(db, [&](db::AdminChangeTx& tx) { return tx.set_blocked(user_id, blocked); });
}

Task<bool> is_user_blocked(db::Db& db, std::string user_id) {
  co_return co_await db::serialized_admin_change(db, [&](db::AdminChangeTx& tx) { return tx.is_blocked(user_id); });
}

bool is_foreign_key_violation(const DbError& e) {
  return e.kind() == DbError::Kind::Sql &&
         (e.engine_code().sqlite == 787 || e.engine_code().sqlstate == "23503");
}

void BackendTest::SetUp() {
  scratch_ = Scratch::create(GetParam());
  if (scratch_) return;
  // FAIL and GTEST_SKIP only return from this function, so a derived SetUp has to check the state
  // itself.
  if (std::getenv("CI")) FAIL() << "KW_TEST_PG_URL is not set; in CI the PostgreSQL cases must run";
  GTEST_SKIP() << "KW_TEST_PG_URL is not set (run under scripts/with-postgres.sh)";
}

void BackendTest::TearDown() {
  for (auto& h : handles_) sync(h->close());
  handles_.clear();
  scratch_.reset();
}

std::shared_ptr<Db> BackendTest::open() {
  auto h = sync(Db::connect(scratch_->url()));
  // Recorded so that TearDown closes it even when the test keeps its own copy.
  handles_.push_back(h);
  return h;
}

std::shared_ptr<Db> BackendTest::closed() {
  auto h = open();
  sync(h->close());
  return h;
}

void StoreTest::SetUp() {
  BackendTest::SetUp();
  // Without this check open would dereference a null scratch_ after a skip.
  if (IsSkipped() || HasFatalFailure()) return;
  db = open();
  sync(db->run_migrations());
}

}  // namespace kw::test
