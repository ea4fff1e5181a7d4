// The content directory as operators see it: a start with a chosen
// directory seeds it and serves its halls; a faulty directory stops the start
// with the whole error chain.
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "support/content_fixture.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {
namespace {

// Starts the server binary on a content directory that each test prepares first, then checks the
// log, the HTTP answers or the exit. A test changes the files through the fixture's content,
// passes the directory as CONTENT_DIR through options() and only then creates the ServerProcess,
// since seeding happens during the start, before the server listens. Tests whose server comes up
// wait for "listening" before the first request and end it with SIGTERM; the faulty directory
// makes the process end by itself.
class ContentStart : public ::testing::Test {
 protected:
  TempDir dir;
  ContentFixture content;
  std::uint16_t port = free_port();

  ServerOptions options(std::map<std::string, std::string> env) {
    ServerOptions o;
    o.workdir = dir.path();
    o.env = std::move(env);
    // emplace keeps a value the test has chosen, while BIND_ADDR below is overwritten in any case,
    // because the requests go to this fixture's port.
    o.env.emplace("NO_COLOR", "1");
    o.env["BIND_ADDR"] = "127.0.0.1:" + std::to_string(port);
    o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "SCENES_DIR", "WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR",
               "SITE_DIR", "BOOTSTRAP_ADMIN_USERNAME", "BOOTSTRAP_ADMIN_PASSWORD", "RUN_SEED", "CONTENT_DIR"};
    // A variable the test sets must not also be on the list of those to remove. With CONTENT_DIR
    // and RUN_SEED passed in, both leave the list and the rest stay on it.
    for (const auto& [k, v] : o.env) std::erase(o.unset, k);
    return o;
  }
};

TEST_F(ContentStart, SeedsTheDirectoryThenListsItsHalls) {
  // The files are written in an order that differs from the expected list, so the answer cannot
  // pass by following the order of writing.
  content.write("halls/dach.yaml", "slug: dach\ntitle: Dachgeschoss\nfloor: 2\nmax_booths: 3\n");
  content.write("halls/keller.yaml",
                "slug: keller\ntitle: \"Keller & Lager\"\nfloor: -1\nmax_booths: 2\ndescription: Unten.\n");
  content.write("halls/atrium.yaml", "slug: atrium\ntitle: Atrium\nfloor: 0\nmax_booths: 5\n");
  ServerProcess server(options({{"CONTENT_DIR", content.root().string()}}));
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stdout_text() << server.stderr_text();
  auto lines = server.stdout_lines();
  // Gives the position of the first line containing the text, or end() when there is none. As
  // "listening" has been seen, a missing "seed complete" fails the second comparison below, and a
  // missing "seeding booths" the first.
  auto at = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_LT(at("seeding booths"), at("seed complete"));
  EXPECT_LT(at("seed complete"), at("listening"));

  auto r = http_request(port, "GET", "/api/halls");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  // Compares the exact text, and with it the order of keys and halls: by floor from -1 to 2, with
  // atrium before werkhalle on floor 0. A hall without a description gives an empty string, not
  // null. The test does not write werkhalle; it comes with the fixture's content.
  EXPECT_EQ(r->body,
            R"([{"slug":"keller","title":"Keller & Lager","floor":-1,"max_booths":2,"description":"Unten."},)"
            R"({"slug":"atrium","title":"Atrium","floor":0,"max_booths":5,"description":""},)"
            R"({"slug":"werkhalle","title":"Werkhalle","floor":0,"max_booths":4,"description":""},)"
            R"({"slug":"dach","title":"Dachgeschoss","floor":2,"max_booths":3,"description":""}])");
  auto post = http_request(port, "POST", "/api/halls");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  server.send_signal(SIGTERM);
  EXPECT_TRUE(server.wait_exit());
}

TEST_F(ContentStart, ASeededSceneStubIsListedButHasNoPackage) {
  // Adds a scene slug to an ordinary profession file. Seeding turns it into a world entry, though
  // no package was ever uploaded.
  content.write("booths/tischler/profession.yaml",
                ContentFixture::profession_yaml("tischler") + "career_world_scene_slug: stub-welt\n");
  // The admin account is needed for the token that the list and the download are asked with.
  ServerProcess server(options({{"CONTENT_DIR", content.root().string()},
                                {"BOOTSTRAP_ADMIN_USERNAME", "Chefin"},
                                {"BOOTSTRAP_ADMIN_PASSWORD", "geheim123"}}));
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stdout_text() << server.stderr_text();
  auto login = http_request(port, "POST", "/api/auth/login", {{"content-type", "application/json"}},
                            R"({"username":"Chefin","password":"geheim123"})");
  ASSERT_TRUE(login && login->status == 200);
  const std::string token = nlohmann::json::parse(login->body)["token"];
  const std::vector<std::pair<std::string, std::string>> auth{{"authorization", "Bearer " + token}};
  auto list = http_request(port, "GET", "/api/career-worlds", auth);
  ASSERT_TRUE(list);
  auto worlds = nlohmann::json::parse(list->body);
  ASSERT_EQ(worlds.size(), 1u);
  EXPECT_EQ(worlds[0]["slug"], "stub-welt");
  EXPECT_EQ(worlds[0]["version"], "bundled");
  // The hash and path are markers built from the slug, not a real digest or file. The download
  // therefore finds no package and answers 404, naming the marker.
  EXPECT_EQ(worlds[0]["content_hash"], "bundled:stub-welt");
  EXPECT_EQ(worlds[0]["file_path"], "bundled/stub-welt");
  auto download = http_request(port, "GET", "/api/career-worlds/stub-welt/download", auth);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 404);
  EXPECT_EQ(download->body, R"({"error":"scene package not found for hash bundled:stub-welt"})");
  server.send_signal(SIGTERM);
  EXPECT_TRUE(server.wait_exit());
}

TEST_F(ContentStart, AFaultyDirectoryStopsTheStart) {
  content.remove("booths");
  ServerProcess server(options({{"CONTENT_DIR", content.root().string()}}));
  // Waits for the exit rather than for "listening", as this start has to fail.
  auto exit = server.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(1));
  // The whole of stderr is compared, so any further line fails the test. The causes run from the
  // outer step to the innermost one, which names the missing path.
  EXPECT_EQ(server.stderr_text(), "Error: failed to seed sample content\n\nCaused by:\n    0: list booth directories\n"
                                  "    1: content directory not found: " +
                                      (content.root() / "booths").string() + "\n");
}

TEST_F(ContentStart, SeedingCanBeSwitchedOff) {
  // The same fault that stops the start in the test above. Coming up despite it shows that the
  // switch skips the seeding altogether instead of tolerating its errors.
  content.remove("booths");
  ServerProcess server(options({{"CONTENT_DIR", content.root().string()}, {"RUN_SEED", "no"}}));
  ASSERT_TRUE(server.wait_for_log("listening")) << server.stderr_text();
  EXPECT_TRUE(server.wait_for_log("skipping content seed (RUN_SEED disabled or Postgres without RUN_SEED=1)"));
  auto r = http_request(port, "GET", "/api/halls");
  ASSERT_TRUE(r);
  // With nothing seeded the list is an empty array and the request still succeeds.
  EXPECT_EQ(r->body, "[]");
  server.send_signal(SIGTERM);
  EXPECT_TRUE(server.wait_exit());
}

}  // namespace
}  // namespace kw::test
