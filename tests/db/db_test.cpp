// The database URL rules, connecting and closing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <signal.h>

#include <chrono>

#include "db/postgres.hpp"
#include "db/sqlite.hpp"
#include "support/env_guard.hpp"
#include "support/scratch_db.hpp"
#include "support/server_process.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

TEST(DbUrl, SchemeTestsCompareBytesExactly) {
  struct Case {
    const char* url;
    bool sqlite;
    bool postgres;
  };
  const Case cases[] = {
      {"sqlite:kompasswerft.db", true, false},
      {"sqlite://kompasswerft.db", true, false},
      {"sqlite::memory:", true, false},
      {"Sqlite:kompasswerft.db", false, false},
      {" sqlite:kompasswerft.db", false, false},
      {"postgres://u@h/db", false, true},
      {"postgresql://u@h/db", false, true},
      {"postgres:u@h/db", false, false},
      {"POSTGRES://u@h/db", false, false},
      {"mysql://u@h/db", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sqlite_url(c.url), c.sqlite) << c.url;
    EXPECT_EQ(is_postgres_url(c.url), c.postgres) << c.url;
  }
}

TEST(DbConnect, RefusesMissingUrlsAndUnknownSchemes) {
  struct Case {
    const char* url;
    DbError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"", DbError::Kind::MissingUrl, "DATABASE_URL is missing or empty"},
      {" \t\n\u00a0", DbError::Kind::MissingUrl, "DATABASE_URL is missing or empty"},
      {"mysql://user@host/db", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: mysql"},
      {"  mysql://user@host/db  ", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: mysql"},
      {"postgres:user@host/db", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: postgres"},
      {"Sqlite:kompasswerft.db", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: Sqlite"},
      {"kompasswerft.db", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: kompasswerft.db"},
      // Keyword/value connection strings and long or odd "schemes" may hold a
      // password: they are not repeated.
      {"host=db.example password=Geheim42 dbname=kw", DbError::Kind::UnsupportedScheme,
       "unsupported DATABASE_URL scheme: not a postgres:// or sqlite: URL"},
      {"dbname=kw password=Ge:heim42", DbError::Kind::UnsupportedScheme,
       "unsupported DATABASE_URL scheme: not a postgres:// or sqlite: URL"},
      {"Geheim42Geheim42Geheim42Geheim42X://h", DbError::Kind::UnsupportedScheme,
       "unsupported DATABASE_URL scheme: not a postgres:// or sqlite: URL"},
  };
  for (const auto& c : cases) {
    DbError e = KW_EXPECT_DB_ERROR(sync(Db::connect(c.url)), c.kind);
    EXPECT_EQ(e.message(), c.text) << c.url;
    EXPECT_TRUE(e.causes().empty());
  }
  EXPECT_EQ(DbError::missing_url().debug(), "MissingUrl");
}

TEST(DbConnect, MalformedOrUnopenableSqliteUrlsAreSqlErrors) {
  auto dir = std::filesystem::temp_directory_path() / ("kw-db-url-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string missing = (dir / "missing.db").string();
  const std::string urls[] = {
      "sqlite:" + missing + "?mode=bogus",
      "sqlite:" + missing + "?colour=blue",
      "sqlite:" + missing + "?mode",
      "sqlite:" + missing + "%zz",
      "sqlite:",
      "sqlite:" + missing + "?mode=ro",            // read-only: never created
      "sqlite:" + (dir / "no/such/dir.db").string(),  // directory missing
  };
  for (const auto& url : urls) {
    KW_EXPECT_DB_ERROR(sync(Db::connect(url)), DbError::Kind::Sql);
    EXPECT_FALSE(std::filesystem::exists(missing)) << url;
  }
  // A file that cannot be opened is named in full.
  DbError e = KW_EXPECT_DB_ERROR(sync(Db::connect("sqlite:" + (dir / "no/such/dir.db").string())), DbError::Kind::Sql);
  EXPECT_EQ(e.message(), "error returned from database: (code: 14) unable to open database file: \"" +
                             (dir / "no/such/dir.db").string() + "\"");
  std::filesystem::remove_all(dir);
}

// libpq repeats what it cannot read of a URL, which may be the password.
TEST(DbConnect, FailedPostgresUrlsNeverRepeatThePassword) {
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {"postgres://kw:Geheim42@[::1/kw",
       "error connecting to database: end of string reached when looking for matching \"]\" in IPv6 host address in "
       "URI: \"postgres://kw:********@[::1/kw\""},
      {"postgres://kw:Gehe%zzim42@127.0.0.1:1/kw",
       "error connecting to database: invalid percent-encoded token: \"********\""},
      {"postgres://kw:Ge/heim42@127.0.0.1:1/kw",
       "error connecting to database: invalid integer value \"********\" for connection option \"port\""},
      {"postgresql://kw@127.0.0.1:1/kw?password=Geheim42&x",
       "error connecting to database: missing key/value separator \"=\" in URI query parameter: \"x\""},
      {"postgres://kw:Geh%00eim42@127.0.0.1:1/kw",
       "error connecting to database: forbidden value %00 in percent-encoded value: \"********\""},
  };
  for (const auto& c : cases) {
    DbError e = KW_EXPECT_DB_ERROR(sync(Db::connect(c.url, std::chrono::seconds(5))), DbError::Kind::Sql);
    EXPECT_EQ(e.message(), c.text) << c.url;
    EXPECT_EQ(e.message().find("heim"), std::string::npos) << e.message();
  }
}

// A server that takes the connection and never answers (a stopped process,
// a full backlog) is named, so that an operator knows which one to look at.
TEST(DbConnect, AServerThatDoesNotAnswerIsNamedByHostAndPort) {
  const LoopbackListener listener(4);  // the kernel completes the handshake; nobody reads
  const std::string port = std::to_string(listener.port());
  DbError e = KW_EXPECT_DB_ERROR(
      sync(Db::connect("postgres://kw:Geheim42@127.0.0.1:" + port + "/kw", std::chrono::milliseconds(300))),
      DbError::Kind::Sql);
  EXPECT_EQ(e.message(),
            "error connecting to database: no answer in time from the server at \"127.0.0.1\", port " + port);
}

TEST(DbConnect, UnreachablePostgresIsASqlError) {
  // Port 1 on the loopback refuses at once.
  KW_EXPECT_DB_ERROR(sync(Db::connect("postgres://nobody@127.0.0.1:1/none?connect_timeout=5")),
                     DbError::Kind::Sql);
}

TEST(DbConnect, SqliteUrlReaderForms) {
  struct Case {
    const char* url;
    const char* path;
    bool in_memory;
    SqliteOptions::Mode mode;
  };
  const Case cases[] = {
      {"sqlite:kompasswerft.db", "kompasswerft.db", false, SqliteOptions::Mode::ReadWriteCreate},
      {"sqlite://kompasswerft.db", "kompasswerft.db", false, SqliteOptions::Mode::ReadWriteCreate},
      {"sqlite:///var/lib/kw.db", "/var/lib/kw.db", false, SqliteOptions::Mode::ReadWriteCreate},
      {"sqlite:my%20file.db?mode=ro", "my file.db", false, SqliteOptions::Mode::ReadOnly},
      {"sqlite::memory:", ":memory:", true, SqliteOptions::Mode::ReadWriteCreate},
      {"sqlite:shared.db?mode=memory&cache=shared", "shared.db", true, SqliteOptions::Mode::Memory},
  };
  for (const auto& c : cases) {
    auto o = SqliteOptions::parse(c.url);
    EXPECT_EQ(o.path, c.path) << c.url;
    EXPECT_EQ(o.in_memory, c.in_memory) << c.url;
    EXPECT_EQ(o.mode, c.mode) << c.url;
  }
}

// Runs in a directory of its own, so that relative URLs resolve there.
class SqliteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("kw-db-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path previous_, dir_;
};

TEST_F(SqliteFiles, BlanksAroundTheUrlAndBothPrefixesNameTheSameNewPrivateFile) {
  ::umask(022);
  auto first = sync(Db::connect("  sqlite:rel.db \n"));
  EXPECT_EQ(first->backend_name(), "sqlite");
  EXPECT_EQ(first->max_connections(), 10u);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "rel.db"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "rel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new database file is readable by its owner only";
  sync(first->run_migrations());
  sync(create_staff_user(*first, "u-1", "alice", "hash", "2024-01-01T00:00:00Z"));
  sync(first->close());

  auto second = sync(Db::connect("sqlite://rel.db"));
  EXPECT_TRUE(sync(second->username_exists("alice")));
  sync(second->close());
}

// What the start log says of where the data is: never the password, and a
// relative SQLite file as the file it opens.
TEST_F(SqliteFiles, DescribedUrlsNameTheFileOrServerAndNeverThePassword) {
  EnvGuard env;
  for (const char* name : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER"}) env.set(name, std::nullopt);
  using Parts = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string url;
    Parts parts;
  };
  const Case cases[] = {
      {" sqlite:rel.db ", {{"database", (dir_ / "rel.db").string()}}},
      {"sqlite://sub/../rel.db?mode=ro", {{"database", (dir_ / "rel.db").string()}}},
      {"sqlite:///var/lib/kw.db", {{"database", "/var/lib/kw.db"}}},
      {"sqlite::memory:", {{"database", ":memory:"}}},
      {"postgres://kw:Geheim42@db.example:6543/schule?sslmode=disable",
       {{"host", "db.example"}, {"port", "6543"}, {"database", "schule"}}},
      {"postgresql://kw@db.example/?password=Geheim42", {{"host", "db.example"}, {"port", "5432"}, {"database", "kw"}}},
      {"postgres:///schule?user=kw", {{"host", "local socket"}, {"port", "5432"}, {"database", "schule"}}},
      {"postgres://kw:Geheim42@[::1/kw", {}},
      {"sqlite:", {}},
      {"mysql://kw:Geheim42@h/kw", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_url(c.url), c.parts) << c.url;
}

TEST_F(SqliteFiles, InMemoryDatabasesGetOneConnectionThatKeepsTheirTables) {
  for (const char* url : {"sqlite::memory:", "sqlite:scratch.db?mode=memory"}) {
    auto db = sync(Db::connect(url));
    EXPECT_EQ(db->max_connections(), 1u) << url;
    sync(db->run_migrations());
    sync(db->upsert_hall(HallRow{"atrium", "Atrium", 0, 10, ""}));
    EXPECT_EQ(sync(db->list_halls()).size(), 1u) << url;
    sync(db->close());
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "scratch.db")) << "mode=memory must not create a file";
}

class DbHandle : public BackendTest {};
KW_BOTH_BACKENDS(DbHandle);

TEST_P(DbHandle, BackendLabelAndBothPostgresPrefixes) {
  EXPECT_EQ(open()->backend_name(), backend_label(backend()));
  if (backend() == Backend::Postgres) {
    std::string url = scratch().url();
    ASSERT_TRUE(url.starts_with("postgres://"));
    auto other = sync(Db::connect("postgresql://" + url.substr(11)));
    EXPECT_EQ(other->backend_name(), "postgres");
    sync(other->close());
  }
}

TEST_P(DbHandle, OperationsAfterCloseFailAsSqlErrors) {
  auto db = open();
  sync(db->run_migrations());
  sync(db->close());
  KW_EXPECT_DB_ERROR(sync(db->list_halls()), DbError::Kind::Sql);
  KW_EXPECT_DB_ERROR(sync(db->username_exists("alice")), DbError::Kind::Sql);
  DbError e = KW_EXPECT_DB_ERROR(sync(db->run_migrations()), DbError::Kind::Migrate);
  EXPECT_TRUE(e.message().starts_with("while executing migrations: ")) << e.message();
  sync(db->close());  // closing twice is harmless
}

class DbPostgresSession : public BackendTest {};
INSTANTIATE_TEST_SUITE_P(Postgres, DbPostgresSession, ::testing::Values(Backend::Postgres), param_name);

// A session carries the statement time-out, and a server process that has
// stopped answering fails the liveness check within seconds instead of
// holding the caller's thread.
TEST_P(DbPostgresSession, StatementTimeOutAndBoundedLivenessCheck) {
  auto conn = open_postgres(scratch().url(), kDefaultWaitLimit);
  EXPECT_EQ(conn->query(Sql("SHOW statement_timeout")).row(0).text(0), "30s");
  EXPECT_TRUE(conn->ping(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  auto backend_pid = conn->query(Sql("SELECT pg_backend_pid()::bigint")).row(0).int64(0);
  ASSERT_EQ(::kill(static_cast<pid_t>(backend_pid), SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  bool alive = conn->ping(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  auto took = std::chrono::steady_clock::now() - started;
  ::kill(static_cast<pid_t>(backend_pid), SIGCONT);
  EXPECT_FALSE(alive);
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A statement whose server process has stopped fails at the connection's
// limit and leaves the connection broken, so the pool drops it; the
// rollback after it does not wait again.
TEST_P(DbPostgresSession, AStatementPastTheLimitFailsAndBreaksTheConnection) {
  auto conn = open_postgres(scratch().url(), std::chrono::seconds(1));
  auto backend_pid = conn->query(Sql("SELECT pg_backend_pid()::bigint")).row(0).int64(0);
  conn->begin();
  ASSERT_EQ(::kill(static_cast<pid_t>(backend_pid), SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  DbError e = KW_EXPECT_DB_ERROR(conn->query(Sql("SELECT 1")), DbError::Kind::Sql);
  auto failed = std::chrono::steady_clock::now();
  KW_EXPECT_DB_ERROR(conn->rollback(), DbError::Kind::Sql);
  auto rolled_back = std::chrono::steady_clock::now();
  ::kill(static_cast<pid_t>(backend_pid), SIGCONT);
  EXPECT_EQ(e.message(), "the database did not answer within 1000 ms");
  EXPECT_TRUE(conn->broken());
  EXPECT_GE(failed - started, std::chrono::milliseconds(900));
  EXPECT_LT(failed - started, std::chrono::seconds(10));
  EXPECT_LT(rolled_back - failed, std::chrono::milliseconds(900)) << "the rollback waited for the server again";
}

TEST(DbErrorTexts, WrappingAndMessageKindsShowTheirTextOnly) {
  EXPECT_EQ(DbError::with_message("missing user fields").message(), "missing user fields");
  EXPECT_EQ(std::string(DbError::with_message("missing user fields").what()), "missing user fields");
  auto sql = DbError::sql("boom", {}, {"inner"});
  EXPECT_EQ(sql.message(), "boom");
  EXPECT_EQ(sql.causes(), std::vector<std::string>{"inner"});
  EXPECT_EQ(sql.context("failed to connect to database").report(),
            "Error: failed to connect to database\n\nCaused by:\n    0: boom\n    1: inner\n");
}

}  // namespace
}  // namespace kw::test
