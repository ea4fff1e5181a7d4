#pragma once
// Scratch databases for the database tests: a SQLite file in a fresh
// directory, or a fresh schema on the PostgreSQL server named by
// KW_TEST_PG_URL. Without that variable PostgreSQL cases are skipped, except
// under CI, where they fail.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "runtime/blocking.hpp"

namespace kw::test {

enum class Backend { Sqlite, Postgres };

std::string backend_label(Backend b);

// Runs a task to completion (tests only).
template <class T>
T sync(Task<T> task) {
  return runtime::blocking::run_sync(std::move(task));
}
inline void sync(Task<void> task) { runtime::blocking::run_sync(std::move(task)); }

// The PostgreSQL server for tests, or empty.
std::string postgres_url();

// A fresh, empty database, dropped again at the end.
class Scratch {
 public:
  // Empty when the backend is not available here.
  static std::unique_ptr<Scratch> create(Backend backend);
  ~Scratch();

  Backend backend() const { return backend_; }
  const std::string& url() const { return url_; }
  // SQLite: the database file.
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  Scratch(Backend backend) : backend_(backend) {}
  Backend backend_;
  std::string url_;
  std::string dir_;
  std::string path_;
  std::string schema_;
};

// Runs one statement of the test's own (fixtures and checks).
db::Result query(db::Db& db, const db::Sql& sql, db::Params params = {});
std::int64_t execute(db::Db& db, const db::Sql& sql, db::Params params = {});
void script(db::Db& db, const db::Sql& sql);
// The first column of every row, as text.
std::vector<std::string> texts(const db::Result& result);

// A staff account made as the admin area makes it
// (db::create_staff_user_with_role), holding `role_slug`; without one it
// holds no role, as an account whose roles were all taken away.
Task<void> create_staff_user(db::Db& db, std::string user_id, std::string username, std::string password_hash,
                             std::string created_at, std::string role_slug = {});

// Account changes and the blocked flag, made and read directly through the
// serialised admin change (db/accounts_tx.hpp) that the admin area uses.
Task<void> set_user_role(db::Db& db, std::string user_id, std::string role_slug);
Task<bool> set_user_blocked(db::Db& db, std::string user_id, bool blocked);
Task<bool> is_user_blocked(db::Db& db, std::string user_id);

// SQLite's FOREIGN KEY constraint (787), PostgreSQL's 23503: the engine's
// code of a refused reference, for the tests that expect one.
bool is_foreign_key_violation(const db::DbError& e);

// The parameterised base of every test that runs on both backends.
class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  Backend backend() const { return GetParam(); }
  bool is_sqlite() const { return GetParam() == Backend::Sqlite; }
  const Scratch& scratch() const { return *scratch_; }

  // A new handle on the scratch database (closed at the end of the test).
  std::shared_ptr<db::Db> open();
  // A handle that is closed already: it runs no statement, so an operation
  // that still answers on it did not touch the database.
  std::shared_ptr<db::Db> closed();

  std::unique_ptr<Scratch> scratch_;
  std::vector<std::shared_ptr<db::Db>> handles_;
};

// A migrated database in `db`.
class StoreTest : public BackendTest {
 protected:
  void SetUp() override;
  std::shared_ptr<db::Db> db;
};

std::string param_name(const ::testing::TestParamInfo<Backend>& info);

#define KW_BOTH_BACKENDS(suite)                                                                     \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                                        \
                           ::testing::Values(::kw::test::Backend::Sqlite,                      \
                                             ::kw::test::Backend::Postgres),                   \
                           ::kw::test::param_name)

// Expects `expr` to throw a DbError of `kind`; yields the error.
#define KW_EXPECT_DB_ERROR(expr, expected_kind)                                                     \
  [&]() -> ::kw::db::DbError {                                                                      \
    try {                                                                                           \
      expr;                                                                                         \
    } catch (const ::kw::db::DbError& e) {                                                          \
      EXPECT_EQ(e.kind(), expected_kind) << e.debug();                                              \
      return e;                                                                                     \
    }                                                                                               \
    ADD_FAILURE() << "no DbError from " #expr;                                                      \
    return ::kw::db::DbError::with_message("");                                                     \
  }()

}  // namespace kw::test
