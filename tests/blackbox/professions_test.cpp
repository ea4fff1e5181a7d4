// The profession catalogue against the server binary: a seeded booth with its
// picture, an admin's profession with an uploaded image streamed back, and an
// upload refused before its body is read.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "support/content_fixture.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test::blackbox_professions {
namespace {

using Json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Drives the profession catalogue over HTTP, from content seeded at the start to an admin's own
// entry with an uploaded picture. Each test gets a fresh server: SetUp writes the seeded logo,
// starts the process and signs in, and the admin header it keeps authorises the later changes.
// Pictures are checked by comparing both the returned bytes and the announced hash with a digest
// computed here.
constexpr const char* kBoundary = "grenze42";

// Gives 64 lowercase digits, high half of each byte first: AF becomes index 10, a, then index 15,
// f.
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The directory and the content are declared before the server, so they are destroyed after it.
class Professions : public ::testing::Test {
 protected:
  TempDir dir;
  ContentFixture content;
  std::uint16_t port = free_port();
  std::unique_ptr<ServerProcess> server;
  HeaderList admin;
  // Only the eight signature bytes are those of a PNG; the rest is plain text, which is enough for
  // the server to serve it as image/png.
  const std::string logo = std::string("\x89PNG\r\n\x1a\n", 8) + "seeded logo";

  void SetUp() override {
    // Has to be in place before the process starts, because the test expects the booth to be
    // seeded without any further request.
    content.write("booths/tischler/logo.png", logo);
    ServerOptions o;
    o.workdir = dir.path();
    o.env = {{"NO_COLOR", "1"},
             {"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
             {"BOOTSTRAP_ADMIN_USERNAME", "Chefin"},
             {"BOOTSTRAP_ADMIN_PASSWORD", "geheim123"},
             {"SCENES_DIR", (dir.path() / "scenes").string()},
             {"CONTENT_DIR", content.root().string()}};
    o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR", "SITE_DIR",
               "RUN_SEED"};
    server = std::make_unique<ServerProcess>(o);
    ASSERT_TRUE(server->wait_for_log("listening")) << server->stdout_text() << server->stderr_text();
    auto r = http_request(port, "POST", "/api/auth/login", {{"content-type", "application/json"}},
                          R"({"username":"Chefin","password":"geheim123"})");
    ASSERT_TRUE(r && r->status == 200);
    admin = {{"authorization", "Bearer " + Json::parse(r->body)["token"].get<std::string>()}};
  }
  // Also runs when SetUp failed halfway, hence the null check. Waiting for the exit keeps the
  // process from outliving the directories it uses.
  void TearDown() override {
    if (server && server->running()) {
      server->send_signal(SIGTERM);
      server->wait_exit();
    }
  }
};

TEST_F(Professions, SeededBoothAndAnAdminsProfessionWithItsImage) {
  auto list = http_request(port, "GET", "/api/professions");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  auto seeded = Json::parse(list->body);
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(seeded[0]["slug"], "tischler");
  EXPECT_EQ(seeded[0]["from_content"], true);
  // The catalogue lists the hash of the picture, not the picture; the same value returns below as
  // x-content-hash.
  EXPECT_EQ(seeded[0]["booth"]["logo_hash"], sha256_hex(logo));
  auto image = http_request(port, "GET", "/api/professions/tischler/media/logo");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->body, logo);
  EXPECT_EQ(image->header("content-type"), "image/png");
  EXPECT_EQ(image->header("x-content-hash"), sha256_hex(logo));

  HeaderList json = admin;
  json.emplace_back("content-type", "application/json");
  auto put = http_request(port, "PUT", "/api/admin/professions/maler", json,
                          R"({"slug":"maler","title":"Maler","description":"Farbe",)"
                          R"("stats":{"interest":["kreativ"],"difficulty":2},"booth":{"avatar_id":"E"},"hall":"werkhalle"})");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  // The answer is the normalised entry, compared as exact text: the avatar E has become e, the
  // position left out is filled with 0.0, absent members are null and the keys are in alphabetical
  // order.
  EXPECT_EQ(put->body, R"({"booth":{"avatar_id":"e","rot_y":0.0,"x":0.0,"y":0.0,"z":0.0},"career_world_scene_slug":null,)"
                       R"("description":"Farbe","hall":"werkhalle","reward":null,"slug":"maler",)"
                       R"("stats":{"difficulty":2,"interest":["kreativ"]},"title":"Maler"})");

  // The explicit length 16 is needed because the RIFF size field holds zero bytes; as a plain C
  // string the header would end after five bytes.
  const std::string picture = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(20000, 'w');
  HeaderList multipart = admin;
  multipart.emplace_back("content-type", std::string("multipart/form-data; boundary=") + kBoundary);
  // The line break before the closing boundary belongs to the delimiter, not to the picture. Were
  // it stored as well, the hash and the bytes compared below would differ.
  auto up = http_request(port, "PUT", "/api/admin/professions/maler/media/advertisement", multipart,
                         std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.webp\"\r\n\r\n" + picture +
                             "\r\n--" + kBoundary + "--\r\n");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  EXPECT_EQ(Json::parse(up->body)["booth"]["advertisement_hash"], sha256_hex(picture));
  // The file is named after the hash of its content, below the SCENES_DIR given in SetUp, and not
  // after the uploaded a.webp.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "scenes" / "media" / (sha256_hex(picture) + ".webp")));
  image = http_request(port, "GET", "/api/professions/maler/media/advertisement");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->body, picture);
  EXPECT_EQ(image->header("content-type"), "image/webp");
  EXPECT_EQ(image->header("x-content-hash"), sha256_hex(picture));

  auto del = http_request(port, "DELETE", "/api/admin/professions/maler", admin);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, R"({"ok":true,"slug":"maler"})");
  // The picture was served a moment ago, so this 404 shows that deleting the profession took its
  // media address with it.
  image = http_request(port, "GET", "/api/professions/maler/media/advertisement");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 404);
  EXPECT_EQ(Json::parse(image->body)["error"], "Zu diesem Beruf ist kein Bild hinterlegt.");
}

TEST_F(Professions, AnUploadRefusedBeforeItsBodyGetsNoContinue) {
  RawClient c(port);
  // Carries no Authorization header and holds back its 3000000 bytes until told to continue. The
  // first answer must therefore be the final 401, not an interim 100.
  c.send("PUT /api/admin/professions/tischler/media/logo HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
         "boundary=x\r\nContent-Length: 3000000\r\nExpect: 100-continue\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(Json::parse(r->body)["error"], "missing Authorization bearer token");
  // The announced body was never read, so the connection cannot be reused for another request and
  // has to close.
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.wait_closed());
}

}  // namespace
}  // namespace kw::test::blackbox_professions
