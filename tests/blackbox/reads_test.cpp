// The routes that read the database, answer for answer: status, the heads a
// client reads and every body byte, on both backends, against answers kept
// under tests/blackbox/golden/reads/. The bundled content is seeded; the rows
// whose keys and times the server would draw itself (a teacher, a group with
// its 31 codes, career worlds) are written with fixed values by the test.
//
// Every route is asked twice, so that answers kept from the first round are
// held to the same bytes. KW_WRITE_GOLDEN=1 writes the files anew from the
// server under test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "db/rows.hpp"
#include "support/raw_http.hpp"
#include "support/scratch_db.hpp"
#include "support/server_process.hpp"

namespace kw::test::blackbox_reads {
using namespace kw::db;
namespace {

using Json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

constexpr const char* kTeacherId = "00000000-0000-4000-8000-00000000beef";
constexpr const char* kGroupId = "00000000-0000-4000-8000-0000000c1a55";
constexpr const char* kClassCode = "KL7BKLASSE";
constexpr const char* kPassword = "geheim123";

fs::path golden_dir(Backend b) {
  return fs::path(KW_SOURCE_DIR) / "tests/blackbox/golden/reads" / backend_label(b);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The answer as kept: status, the heads (without the date and the request's
// id, which are drawn anew each time), a blank line and the body.
std::string transcript(const kw::test::RawResponse& r) {
  std::string out = fmt::format("{}\n", r.status);
  for (const auto& [name, value] : r.headers) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "date" || lower == "x-request-id") continue;
    out += fmt::format("{}: {}\n", lower, value);
  }
  out += "\n";
  out += r.body;
  return out;
}

class Reads : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<Scratch> scratch;
  kw::test::TempDir dir;
  std::uint16_t port = kw::test::free_port();
  std::unique_ptr<kw::test::ServerProcess> server;
  std::shared_ptr<Db> db;

  void SetUp() override {
    scratch = Scratch::create(GetParam());
    if (!scratch) GTEST_SKIP() << "no PostgreSQL here";
    kw::test::ServerOptions o;
    o.workdir = dir.path();
    o.env = {{"NO_COLOR", "1"},
             {"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
             {"DATABASE_URL", scratch->url()},
             {"PROGRESS_HMAC_SECRET", "golden-secret"},
             {"RUN_SEED", "1"},
             {"BOOTSTRAP_ADMIN_USERNAME", "Chefin"},
             {"BOOTSTRAP_ADMIN_PASSWORD", kPassword},
             {"SCENES_DIR", (dir.path() / "scenes").string()},
             {"CONTENT_DIR", (fs::path(KW_SOURCE_DIR) / "content").string()}};
    o.unset = {"WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR", "SITE_DIR",
               "AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY", "DB_TIMEOUT_SECS"};
    server = std::make_unique<kw::test::ServerProcess>(o);
    ASSERT_TRUE(server->wait_for_log("listening")) << server->stdout_text() << server->stderr_text();
    db = sync(Db::connect(scratch->url()));
  }
  void TearDown() override {
    if (server && server->running()) {
      server->send_signal(SIGTERM);
      server->wait_exit();
    }
    if (db) sync(db->close());
  }

  std::string token(std::string_view path, const std::string& body) {
    auto r = kw::test::http_request(port, "POST", path, {{"content-type", "application/json"}}, body);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r && r->status == 200 ? Json::parse(r->body)["token"].get<std::string>() : "";
  }

  // A teacher with the admin's password, one group with its class code and
  // 30 individual codes, three career worlds: all with fixed keys and times.
  // The bundled worlds were seeded at start-up with the clock's time.
  void seed_rows() {
    execute(*db, Sql{"UPDATE career_worlds SET uploaded_at = '2026-01-15 08:00:00'"});
    auto admin = sync(db->find_user_by_username("Chefin"));
    ASSERT_TRUE(admin);
    sync(create_staff_user(*db, kTeacherId, "Lehrerin", admin->password_hash, "2026-03-01T08:00:00Z", "teacher"));
    sync(db->create_group(kGroupId, "Klasse 7b – Müller", kTeacherId, "2026-03-01T08:05:00Z"));
    sync(db->create_invite_code(kClassCode, kGroupId, kTeacherId, "2026-03-01T08:05:00Z", std::nullopt,
                                std::nullopt, "shared", ""));
    for (int i = 1; i <= 30; ++i) {
      std::optional<std::string> expires;
      std::optional<std::int64_t> max_uses;
      if (i % 3 == 0) expires = fmt::format("2026-07-{:02}T12:00:00Z", i % 28 + 1);
      if (i % 4 == 0) max_uses = i;
      sync(db->create_invite_code(fmt::format("EINZEL{:04}", i), kGroupId, kTeacherId,
                                  fmt::format("2026-03-02T09:{:02}:00Z", i), expires, max_uses, "individual",
                                  i % 2 ? fmt::format("Schüler {}", i) : ""));
    }
    sync(db->revoke_invite_code("EINZEL0007"));
    for (int i = 1; i <= 3; ++i) {
      CareerWorldRow w;
      w.slug = fmt::format("welt-{}", i);
      w.version = fmt::format("1.{}.0", i);
      w.content_hash = std::string(64, static_cast<char>('a' + i));
      w.file_path = fmt::format("career-worlds/welt-{}/1.{}.0.zip", i, i);
      w.uploaded_at = fmt::format("2026-02-0{} 10:00:00", i);
      sync(db->upsert_career_world(w));
    }
  }
};

TEST_P(Reads, EveryReadingRouteAnswersAsKept) {
  ASSERT_NO_FATAL_FAILURE(seed_rows());
  const std::string admin = token("/api/auth/login", R"({"username":"Chefin","password":"geheim123"})");
  const std::string teacher = token("/api/auth/login", R"({"username":"Lehrerin","password":"geheim123"})");
  const std::string pupil =
      token("/api/auth/redeem", Json{{"code", kClassCode}, {"nickname", "Mia"}, {"avatar_id", "c"}}.dump());
  ASSERT_FALSE(admin.empty() || teacher.empty() || pupil.empty());

  struct Case {
    const char* name;
    std::string target;
    std::string bearer;
  };
  const std::vector<Case> cases = {
      {"professions", "/api/professions", ""},
      {"halls", "/api/halls", ""},
      {"profession", "/api/professions/tischler", ""},
      {"profession_catalog", "/api/professions/koch", ""},
      {"profession_missing", "/api/professions/gibt-es-nicht", ""},
      {"questionnaire", "/api/assessment/questionnaire", pupil},
      {"career_worlds", "/api/career-worlds", admin},
      {"groups_teacher", "/api/groups", teacher},
      {"groups_admin", "/api/groups", admin},
      {"invite_codes", std::string("/api/groups/") + kGroupId + "/invite-codes", teacher},
  };
  const bool write = std::getenv("KW_WRITE_GOLDEN") != nullptr;
  const fs::path golden = golden_dir(GetParam());
  if (write) fs::create_directories(golden);
  // Twice: the second round is answered from what the first one kept.
  const int rounds = write ? 1 : 2;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      HeaderList headers;
      if (!c.bearer.empty()) headers.emplace_back("authorization", "Bearer " + c.bearer);
      auto r = kw::test::http_request(port, "GET", c.target, headers);
      ASSERT_TRUE(r);
      const std::string got = transcript(*r);
      const fs::path file = golden / (std::string(c.name) + ".txt");
      if (write) {
        std::ofstream(file, std::ios::binary) << got;
        continue;
      }
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(got, read_file(file)) << file;
    }
  }
}

KW_BOTH_BACKENDS(Reads);

}  // namespace
}  // namespace kw::test::blackbox_reads
