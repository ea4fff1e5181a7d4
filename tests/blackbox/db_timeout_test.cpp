// A database that does not answer: another session holds a lock that every
// read of the halls waits for (a read asks the content revision first, and
// reads the rows only when it moved). With DB_TIMEOUT_SECS=1 the request answers the
// database error's 500 after about a second, the cause goes to the log, and
// once the lock is gone the next request is answered from a fresh connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/postgres.hpp"
#include "db/sqlite.hpp"
#include "support/raw_http.hpp"
#include "support/scratch_db.hpp"
#include "support/server_process.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

using namespace std::chrono_literals;

class DbTimeout : public BackendTest {
 protected:
  kw::test::TempDir dir;
  std::uint16_t port = kw::test::free_port();

  kw::test::ServerOptions options(const std::string& timeout_secs) {
    kw::test::ServerOptions o;
    o.workdir = dir.path();
    o.env = {{"NO_COLOR", "1"},
             {"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
             {"DATABASE_URL", scratch().url()},
             {"PROGRESS_HMAC_SECRET", "geheim"},
             {"DB_TIMEOUT_SECS", timeout_secs},
             {"SCENES_DIR", (dir.path() / "scenes").string()}};
    o.unset = {"WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR", "SITE_DIR", "RUN_SEED", "CONTENT_DIR",
               "BOOTSTRAP_ADMIN_USERNAME", "BOOTSTRAP_ADMIN_PASSWORD"};
    return o;
  }

  std::optional<kw::test::RawResponse> halls() { return kw::test::http_request(port, "GET", "/api/halls"); }

  // Another session holds a lock that every read of the halls waits for.
  // The holder's own waits are long: it must keep its lock, not give up.
  std::unique_ptr<Connection> hold_lock() {
    std::unique_ptr<Connection> holder = is_sqlite() ? open_sqlite(SqliteOptions::parse(scratch().url()), 60s)
                                                     : open_postgres(scratch().url(), 60s);
    holder->execute_script(is_sqlite() ? Sql{"BEGIN EXCLUSIVE"}
                                       : Sql{"BEGIN; LOCK TABLE halls, content_revision IN ACCESS EXCLUSIVE MODE"});
    return holder;
  }
};

TEST_P(DbTimeout, AWaitPastTheLimitAnswersTheDatabaseErrorAndTheServerRecovers) {
  kw::test::ServerProcess server(options("1"));
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stdout_text() << server.stderr_text();
  ASSERT_EQ(halls()->status, 200);

  auto holder = hold_lock();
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

// Equal requests share one read: those that arrive while it waits for the
// lock must not wait for it to fail and then for a read of their own. Each
// answer comes within the limit of its own request (plus what a busy
// machine adds), however the read before it ends.
TEST_P(DbTimeout, EqualRequestsDuringAStalledReadEachWaitAtMostTheLimit) {
  constexpr auto kLimit = 4s;
  constexpr auto kMargin = 2s;  // a second limit would add four
  kw::test::ServerProcess server(options("4"));
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stdout_text() << server.stderr_text();
  ASSERT_EQ(halls()->status, 200);

  auto holder = hold_lock();
  constexpr std::size_t kRequests = 16;
  std::vector<std::optional<kw::test::RawResponse>> answers(kRequests);
  std::vector<std::chrono::steady_clock::duration> waited(kRequests);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kRequests; ++i)
    clients.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      answers[i] = halls();
      waited[i] = std::chrono::steady_clock::now() - start;
    });
  for (auto& c : clients) c.join();
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_EQ(answers[i]->status, 500) << i;
    EXPECT_LT(waited[i], kLimit + kMargin)
        << "request " << i << " waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited[i]).count()
        << " ms";
  }

  holder->rollback();
  auto after = halls();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
}

// While the database does not answer, every request fails alike: the log
// gets the first failure of each cause, not one line per request.
TEST_P(DbTimeout, AStalledDatabaseUnderLoadLogsEachCauseOnce) {
  kw::test::ServerProcess server(options("1"));
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stdout_text() << server.stderr_text();
  ASSERT_EQ(halls()->status, 200);

  auto holder = hold_lock();
  constexpr std::size_t kRounds = 3, kClients = 16;
  for (std::size_t round = 0; round < kRounds; ++round) {
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < kClients; ++i)
      clients.emplace_back([&] {
        auto answer = halls();
        EXPECT_TRUE(answer && answer->status == 500);
      });
    for (auto& c : clients) c.join();
  }
  holder->rollback();
  server.send_signal(SIGTERM);
  ASSERT_TRUE(server.wait_exit());  // and with it the whole log

  std::vector<std::string> causes;
  for (const auto& line : server.stdout_lines()) {
    if (line.find("request failed") == std::string::npos) continue;
    if (line.find(" suppressed=") != std::string::npos) continue;  // one per cause every ten seconds
    const auto cause = line.substr(line.find("cause="));
    EXPECT_EQ(std::count(causes.begin(), causes.end(), cause), 0) << "written twice: " << line;
    causes.push_back(cause);
  }
  EXPECT_GE(causes.size(), 1u);
  EXPECT_LE(causes.size(), 3u) << server.stdout_text();
}

KW_BOTH_BACKENDS(DbTimeout);

}  // namespace
}  // namespace kw::test
