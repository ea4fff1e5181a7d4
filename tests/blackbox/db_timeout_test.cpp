// A database that does not answer: another session holds a lock that every
// read of the halls waits for (a read asks the content revision first, and
// reads the rows only when it moved). With DB_TIMEOUT_SECS=1 the request answers the
// database error's 500 after about a second, the cause goes to the log, and
// once the lock is gone the next request is answered from a fresh connection.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "db/postgres.hpp"
#include "db/sqlite.hpp"
#include "support/raw_http.hpp"
#include "support/scratch_db.hpp"
#include "support/server_process.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

using namespace std::chrono_literals;

class DbTimeout : public BackendTest {};

TEST_P(DbTimeout, AWaitPastTheLimitAnswersTheDatabaseErrorAndTheServerRecovers) {
  kw::test::TempDir dir;
  std::uint16_t port = kw::test::free_port();
  kw::test::ServerOptions o;
  o.workdir = dir.path();
  o.env = {{"NO_COLOR", "1"},
           {"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
           {"DATABASE_URL", scratch().url()},
           {"PROGRESS_HMAC_SECRET", "geheim"},
           {"DB_TIMEOUT_SECS", "1"},
           {"SCENES_DIR", (dir.path() / "scenes").string()}};
  o.unset = {"WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR", "SITE_DIR", "RUN_SEED", "CONTENT_DIR",
             "BOOTSTRAP_ADMIN_USERNAME", "BOOTSTRAP_ADMIN_PASSWORD"};
  kw::test::ServerProcess server(o);
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stdout_text() << server.stderr_text();
  auto halls = [&] { return kw::test::http_request(port, "GET", "/api/halls"); };
  ASSERT_EQ(halls()->status, 200);

  // The holder's own waits are long: it must keep its lock, not give up.
  std::unique_ptr<Connection> holder = is_sqlite() ? open_sqlite(SqliteOptions::parse(scratch().url()), 60s)
                                                   : open_postgres(scratch().url(), 60s);
  holder->execute_script(is_sqlite() ? Sql{"BEGIN EXCLUSIVE"}
                                     : Sql{"BEGIN; LOCK TABLE halls, content_revision IN ACCESS EXCLUSIVE MODE"});
  const auto start = std::chrono::steady_clock::now();
  auto blocked = halls();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 500);
  EXPECT_EQ(blocked->body, "{\"error\":\"Auf dem Server ist ein Fehler aufgetreten. Bitte sp\u00e4ter erneut versuchen.\"}");
  EXPECT_GE(waited, 900ms);
  // Well below the five seconds SQLite used to wait and PostgreSQL's own
  // statement time-out.
  EXPECT_LT(waited, 4s) << "the limit is one second";
  EXPECT_TRUE(server.wait_for_log(is_sqlite() ? "database is locked" : "did not answer within 1000 ms"))
      << server.stdout_text();

  holder->rollback();
  auto after = halls();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;

  server.send_signal(SIGTERM);
  auto exit = server.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0));
}

KW_BOTH_BACKENDS(DbTimeout);

}  // namespace
}  // namespace kw::test
