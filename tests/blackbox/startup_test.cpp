// The process as operators see it: exit status, error report, log lines and
// the graceful stop, for a server started with a chosen environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  TempDir dir;

  ServerOptions options(std::map<std::string, std::string> env = {}) {
    ServerOptions o;
    o.workdir = dir.path();
    o.env = std::move(env);
    o.env.emplace("NO_COLOR", "1");
    o.env.emplace("BIND_ADDR", "127.0.0.1:" + std::to_string(free_port()));
    o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "SCENES_DIR", "WEB_ORIGIN", "PUBLIC_BASE_URL",
               "WEB_DIR", "SITE_DIR", "BOOTSTRAP_ADMIN_USERNAME", "BOOTSTRAP_ADMIN_PASSWORD", "RUN_SEED",
               "CONTENT_DIR", "AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY"};
    return o;
  }

  static std::size_t line_index(const std::vector<std::string>& lines, std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  }
};

TEST_F(StartupTest, RefusesBeforeTouchingAnything) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string report;
    bool db_created;
  };
  const Case cases[] = {
      {{{"BIND_ADDR", " localhost:8080 "}},
       "Error: invalid BIND_ADDR: localhost:8080\n\nCaused by:\n    invalid socket address syntax\n", false},
      {{{"DATABASE_URL", "postgres://127.0.0.1:1/none"}, {"PROGRESS_HMAC_SECRET", "   "}},
       "Error: PROGRESS_HMAC_SECRET is required for Postgres (Vantmoor). Digest-only exports are LAN/SQLite "
       "only.\n",
       false},
      {{{"DATABASE_URL", "mysql://x"}},
       "Error: failed to connect to database\n\nCaused by:\n    unsupported DATABASE_URL scheme: mysql\n", false},
      {{{"DATABASE_URL", "Sqlite:x.db"}},
       "Error: failed to connect to database\n\nCaused by:\n    unsupported DATABASE_URL scheme: Sqlite\n", false},
      {{{"WEB_ORIGIN", "schule.example"}},
       "Error: invalid WEB_ORIGIN: schule.example (need an http(s) origin like https://schule.example.org)\n", true},
      {{{"MAX_CONNECTIONS", " 0 "}},
       "Error: invalid MAX_CONNECTIONS: 0\n\nCaused by:\n    not a whole number from 1 to 16777216\n", false},
  };
  for (const auto& c : cases) {
    fs::remove(dir.path() / "kompasswerft.db");
    ServerProcess server(options(c.env));
    auto exit = server.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited_with(1));
    EXPECT_EQ(server.stderr_text(), c.report);
    EXPECT_EQ(fs::exists(dir.path() / "kompasswerft.db"), c.db_created) << c.report;
    EXPECT_EQ(server.stdout_text().find("stopped"), std::string::npos);
  }
}

// A database URL that does not connect ends the start with a report that
// an operator may paste anywhere: it never repeats the password.
TEST_F(StartupTest, AFailedDatabaseUrlNeverShowsItsPassword) {
  struct Case {
    std::string url;
    std::string cause;  // the report's one cause, or its beginning
  };
  const Case cases[] = {
      {"host=db.example port=5432 password=Geheim42 dbname=kw",
       "unsupported DATABASE_URL scheme: not a postgres:// or sqlite: URL\n"},
      {"mysql://kw:Geheim42@db.example/kw", "unsupported DATABASE_URL scheme: mysql\n"},
      {"postgres://kw:Geheim42@[::1/kw", "error connecting to database: end of string reached"},
      {"postgres://kw:Gehe%zzim42@127.0.0.1:1/kw", "error connecting to database: invalid percent-encoded token"},
      {"postgres://kw:Ge/heim42@127.0.0.1:1/kw", "error connecting to database: invalid integer value"},
      {"postgresql://kw@127.0.0.1:1/kw?password=Geheim42&sslmode", "error connecting to database: missing key/value"},
  };
  for (const auto& c : cases) {
    ServerProcess server(options({{"DATABASE_URL", c.url}, {"PROGRESS_HMAC_SECRET", "geheim"}}));
    auto exit = server.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited_with(1));
    const std::string err = server.stderr_text();
    EXPECT_TRUE(err.starts_with("Error: failed to connect to database\n\nCaused by:\n    " + c.cause)) << err;
    EXPECT_EQ(err.find("heim"), std::string::npos) << err;
    EXPECT_EQ(server.stdout_text().find("heim"), std::string::npos) << server.stdout_text();
  }
}

TEST_F(StartupTest, ServesThenStopsOnSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto o = options();
    ServerProcess server(o);
    ASSERT_TRUE(server.wait_for_log("listening")) << server.stdout_text() << server.stderr_text();
    // Requests before the stop must not lend their log span to the stop's lines.
    auto port = static_cast<std::uint16_t>(std::stoi(o.env.at("BIND_ADDR").substr(10)));
    // Sign-ins hop to the blocking pool and back, across threads.
    for (int i = 0; i < 6; ++i) {
      auto res = http_request(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                              R"({"username":"nobody","password":"wrong password"})");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
    }
    auto lines = server.stdout_lines();
    auto warn = line_index(lines, "WARN kompasswerft::startup: PROGRESS_HMAC_SECRET unset \u2014 progress exports "
                                  "will be digest-only (no HMAC)");
    auto ready = line_index(lines, "INFO kompasswerft::startup: database ready backend=\"sqlite\"");
    EXPECT_LT(warn, ready);
    EXPECT_LT(ready, lines.size());
    // Where the data is and which schema it has, for an operator who started
    // in the wrong directory or with an older binary.
    const auto real = fs::canonical(dir.path());
    EXPECT_LT(ready, line_index(lines, "INFO kompasswerft::startup: schema migrated version="));
    EXPECT_LT(line_index(lines, "INFO kompasswerft::startup: state location database=\"" +
                                    (real / "kompasswerft.db").string() + "\" store=\"" +
                                    (real / "data/scenes").string() + "\""),
              lines.size())
        << server.stdout_text();
    EXPECT_TRUE(fs::is_directory(dir.path() / "data/scenes/media"));

    server.send_signal(sig);
    auto exit = server.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited_with(0));
    EXPECT_EQ(server.stderr_text(), "");
    lines = server.stdout_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("shutdown signal received"), std::string::npos);
    EXPECT_TRUE(lines.back().ends_with(" INFO kompasswerft::startup: stopped")) << lines.back();
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(" INFO kompasswerft::startup: shutdown signal received"))
        << lines[lines.size() - 2];
  }
}

TEST_F(StartupTest, LogLineLayout) {
  auto o = options();
  o.env["BIND_ADDR"] = " [::1]:0 ";
  ServerProcess server(o);
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stderr_text();
  auto lines = server.stdout_lines();
  auto i = line_index(lines, "listening");
  ASSERT_LT(i, lines.size());
  // 2026-01-01T00:00:00.000000Z  INFO kompasswerft::startup: listening addr=[::1]:0
  const auto& line = lines[i];
  ASSERT_GE(line.size(), 28u);
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
  EXPECT_EQ(line.substr(27), "  INFO kompasswerft::startup: listening addr=[::1]:0");
  server.send_signal(SIGINT);
  ASSERT_TRUE(server.wait_exit());
}

TEST_F(StartupTest, ColourUnlessNoColorIsNonEmpty) {
  for (const char* no_color : {"", "1"}) {
    auto o = options();
    o.env["NO_COLOR"] = no_color;
    ServerProcess server(o);
    ASSERT_TRUE(server.wait_for_log("listening"));
    bool coloured = server.stdout_text().find("\x1b[") != std::string::npos;
    EXPECT_EQ(coloured, *no_color == '\0');
    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_exit());
  }
}

TEST_F(StartupTest, DotEnvFillsOnlyUnsetVariables) {
  // The file lives in a parent of the working directory; the environment wins.
  fs::create_directories(dir.path() / "sub");
  std::ofstream(dir.path() / ".env") << "SCENES_DIR=from-dotenv\nDATABASE_URL=sqlite:dotenv.db\n"
                                     << "PROGRESS_HMAC_SECRET=from-dotenv\n";
  auto o = options({{"DATABASE_URL", "sqlite:env.db"}, {"PROGRESS_HMAC_SECRET", ""}});
  o.workdir = dir.path() / "sub";
  ServerProcess server(o);
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stderr_text();
  EXPECT_TRUE(fs::exists(dir.path() / "sub/env.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "sub/dotenv.db"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "sub/from-dotenv/media"));
  // Set but empty in the environment: .env stays out and the default applies.
  EXPECT_NE(server.stdout_text().find("PROGRESS_HMAC_SECRET unset"), std::string::npos);
  server.send_signal(SIGINT);
  ASSERT_TRUE(server.wait_exit());
}

TEST_F(StartupTest, ContentStoreThatCannotBeCreated) {
  std::ofstream(dir.path() / "blocker") << "a file, not a directory";
  ServerProcess server(options({{"SCENES_DIR", "blocker"}}));
  auto exit = server.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(1));
  auto err = server.stderr_text();
  EXPECT_TRUE(err.starts_with("Error: failed to open content store\n\nCaused by:\n    content store root error: blocker ("))
      << err;
  EXPECT_TRUE(fs::exists(dir.path() / "kompasswerft.db"));
}

TEST_F(StartupTest, PortTakenStillClosesAndLogsStopped) {
  const LoopbackListener taken(1);
  auto bind = "127.0.0.1:" + std::to_string(taken.port());

  auto o = options();
  o.env["BIND_ADDR"] = bind;
  ServerProcess server(o);
  auto exit = server.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(1));
  EXPECT_TRUE(server.stderr_text().starts_with("Error: failed to bind " + bind + "\n\nCaused by:\n    "))
      << server.stderr_text();
  auto lines = server.stdout_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("stopped"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "kompasswerft.db"));
}

}  // namespace
}  // namespace kw::test
