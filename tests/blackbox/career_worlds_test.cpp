// Career-world packages against the server binary: an upload, the list and
// the chunked download on the wire, and the size limits at their edges. The
// refusals, guards and budgets are served in-process (tests/api).
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/raw_http.hpp"
#include "support/scene_form.hpp"
#include "support/server_process.hpp"

namespace kw::test::blackbox_career_worlds {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using namespace scene_form;

// Runs career-world packages through the real server binary: each test gets a fresh server process
// with its own work directory and port, signs in as the bootstrap admin and uploads over HTTP.
// Small packages go through upload() as a complete body, while packages of hundreds of megabytes
// go through stream_upload(), which writes to a raw socket piece by piece. Both give a Reply, and
// store_files() then shows what the request left on disk. The limit is 512 MiB (512 * 1024 *
// 1024), and the tests go to it, one byte past it and far past it.
constexpr std::uint64_t kSceneLimit = 536870912;

// Each byte gives two lowercase digits, high half first, so 0xAB becomes "ab" and the 32-byte
// digest 64 characters. The server's content_hash and package file names are compared with this
// text, so the case matters.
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

// Status 0 with an empty body stands for a request that got no response, so a status check fails
// with a plain number instead of reading an empty optional.
struct Reply {
  int status = 0;
  std::string body;
  // Parses without exceptions. A body that is not a JSON object with an "error" key comes back
  // between angle brackets, so a failed comparison shows what the server really sent. json() below
  // throws on such a body, so check the status first.
  std::string error() const {
    auto j = Json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + body + ">";
  }
  Json json() const { return Json::parse(body); }
};

class CareerWorlds : public ::testing::Test {
 protected:
  TempDir dir;
  std::uint16_t port = free_port();
  std::unique_ptr<ServerProcess> server;
  std::string admin;

  void SetUp() override {
    ServerOptions o;
    o.workdir = dir.path();
    // SCENES_DIR lies in the test's own directory, where store_files() looks. Seeding is off, so
    // the list holds uploads only and the first test can expect exactly one world.
    o.env = {{"NO_COLOR", "1"},
             {"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
             {"BOOTSTRAP_ADMIN_USERNAME", "Chefin"},
             {"BOOTSTRAP_ADMIN_PASSWORD", "geheim123"},
             {"SCENES_DIR", (dir.path() / "scenes").string()},
             {"RUN_SEED", "0"}};
    // Removes settings that the developer's or CI environment may carry, which would otherwise
    // reach the server and change its database or content.
    o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR", "SITE_DIR",
               "CONTENT_DIR"};
    server = std::make_unique<ServerProcess>(o);
    // A failure here leaves SetUp before the login, and gtest then skips the test body but still
    // runs TearDown, which is why that checks the pointer and the process first.
    ASSERT_TRUE(server->wait_for_log("listening")) << server->stdout_text() << server->stderr_text();
    admin = login("Chefin", "geheim123");
  }
  void TearDown() override {
    if (server && server->running()) {
      server->send_signal(SIGTERM);
      server->wait_exit();
    }
  }

  // A refused sign-in records a failure without ending the test and gives an empty token.
  std::string login(const std::string& name, const std::string& password) {
    auto r = http_request(port, "POST", "/api/auth/login", {{"content-type", "application/json"}},
                          Json{{"username", name}, {"password", password}}.dump());
    EXPECT_TRUE(r && r->status == 200);
    return r && r->status == 200 ? Json::parse(r->body)["token"].get<std::string>() : "";
  }
  static HeaderList bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

  Reply send(std::string_view method, std::string_view target, HeaderList headers = {},
             std::optional<std::string> body = std::nullopt) {
    auto r = http_request(port, method, target, headers, body);
    return r ? Reply{r->status, r->body} : Reply{};
  }
  // An empty token means the admin's, so this helper cannot send a request without credentials.
  Reply upload(const std::string& body, const std::string& token = "") {
    HeaderList h = bearer(token.empty() ? admin : token);
    h.emplace_back("content-type", std::string("multipart/form-data; boundary=") + kBoundary);
    return send("POST", "/api/admin/career-worlds", h, body);
  }

  // An upload whose scene of `size` bytes is streamed in pieces, with a
  // Content-Length or in chunked coding; stops sending once the server
  // answers early, as a client should.
  Reply stream_upload(std::uint64_t size, std::string_view slug, bool chunked = false, bool* stopped_early = nullptr) {
    // Everything before the scene's bytes: the metadata part, then the opening of the scene part.
    // With the tail it must be fixed before sending, because Content-Length is the sum of head,
    // size and tail.
    const std::string head = meta(slug, "1") + "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"scene\"\r\n\r\n";
    const std::string tail = "\r\n--" + std::string(kBoundary) + "--\r\n";
    // In chunked coding each piece is sent as its length in hex, a line break, the bytes and
    // another line break, so a full piece of 1 MiB starts with "100000". With a Content-Length the
    // bytes go out as they are.
    auto framed = [&](std::string_view bytes) {
      if (!chunked) return std::string(bytes);
      char len[24];
      std::snprintf(len, sizeof len, "%zx\r\n", bytes.size());
      return std::string(len) + std::string(bytes) + "\r\n";
    };
    RawClient c(port);
    std::string req = "POST /api/admin/career-worlds HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + admin +
                      "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";
    req += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                   : "Content-Length: " + std::to_string(head.size() + size + tail.size()) + "\r\n\r\n";
    c.send(req + framed(head));
    // One piece of 1 MiB is sent again and again, so the client never holds the whole scene in
    // memory.
    const std::string piece = pattern(1 << 20, 7);
    bool early = false;
    for (std::uint64_t sent = 0; sent < size;) {
      if (c.answered_early()) {
        early = true;
        break;
      }
      // The last piece may be shorter: for the limit plus one byte, 512 full pieces are followed
      // by a piece of 1 byte.
      auto n = std::min<std::uint64_t>(piece.size(), size - sent);
      // A failed send only ends the loop, as the server may have answered already; the response is
      // still read below.
      if (!c.send(framed(std::string_view(piece).substr(0, n)))) break;
      sent += n;
    }
    // After an early answer the body stays unfinished on purpose. Otherwise the closing boundary
    // follows and, in chunked coding, the zero-length chunk that ends the body.
    if (!early) c.send(framed(tail) + (chunked ? "0\r\n\r\n" : ""));
    if (stopped_early) *stopped_early = early;
    auto r = c.read_response(false, 60s);
    return r ? Reply{r->status, r->body} : Reply{};
  }

  // Files of the store: packages and leftovers of unfinished writes.
  std::vector<std::string> store_files() {
    std::vector<std::string> out;
    if (!fs::exists(dir.path() / "scenes")) return out;
    for (auto& e : fs::recursive_directory_iterator(dir.path() / "scenes"))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir.path() / "scenes").string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CareerWorlds, UploadListAndChunkedDownload) {
  // 3145851 bytes, which is 768 blocks of 4096 and 123 left over, so the download cannot consist
  // of full chunks alone.
  const std::string bytes = pattern(3 * 1048576 + 123);
  const std::string hash = sha256_hex(bytes);
  // The scene before the metadata; blanks around slug and version go.
  auto r = upload(form({scene(bytes), meta("  werkstatt ", " 2.1 ")}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["slug"], "werkstatt");
  EXPECT_EQ(j["version"], "2.1");
  EXPECT_EQ(j["content_hash"], hash);
  EXPECT_EQ(j["file_path"], hash + ".pck");
  const std::string at = j["uploaded_at"];
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  // Checked on the raw text, because the parsed object sorts its keys and would hide the order in
  // which the server wrote them.
  EXPECT_EQ(r.body.substr(0, 9), R"({"slug":")");

  std::ifstream stored(dir.path() / "scenes" / (hash + ".pck"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stored)), {}), bytes);
  EXPECT_EQ(store_files(), (std::vector<std::string>{hash + ".pck"}));

  auto list = send("GET", "/api/career-worlds", bearer(admin));
  ASSERT_EQ(list.status, 200);
  auto worlds = list.json();
  ASSERT_EQ(worlds.size(), 1u);
  EXPECT_EQ(worlds[0], j);

  // Raw wire form: headers in order, chunked coding, no chunk over 4096 bytes.
  RawClient c(port);
  // Asks for the connection to be closed after the response, so that the raw bytes end with it.
  c.send("GET /api/career-worlds/werkstatt/download HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + admin +
         "\r\nConnection: close\r\n\r\n");
  std::string raw = c.read_raw(30s);
  auto end_of_head = raw.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos);
  // Keeps the line break of the last header, so that every search below can include the one that
  // ends its line.
  std::string head = raw.substr(0, end_of_head + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("content-type: application/octet-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("content-disposition: attachment; filename=\"werkstatt.pck\"\r\n"), std::string::npos);
  EXPECT_NE(head.find("x-content-hash: " + hash + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("x-scene-version: 2.1\r\n"), std::string::npos);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  std::string body;
  std::size_t pos = end_of_head + 4, largest = 0;
  // Undoes the chunked coding by hand: a hex length up to the line break, that many bytes, then a
  // line break to skip. For "1000" the length is 4096, and pos moves past the length line, 4096
  // bytes and two more. Length 0 ends the body.
  while (true) {
    auto eol = raw.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    std::size_t len = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    largest = std::max(largest, len);
    body += raw.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  EXPECT_EQ(largest, 4096u);
  EXPECT_EQ(body, bytes);
  EXPECT_EQ(sha256_hex(body), hash);

  // The same bytes again: same hash and path, a new time, the file written once.
  auto again = upload(form({meta("werkstatt", "2.2"), scene(bytes)}));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["file_path"], hash + ".pck");
  EXPECT_EQ(store_files(), (std::vector<std::string>{hash + ".pck"}));

  auto missing = send("GET", "/api/career-worlds/keine/download", bearer(admin));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "Diese Kompasswerft gibt es nicht: keine");
}

TEST_F(CareerWorlds, ASceneOfExactlyTheLimitIsStored) {
  auto exact = stream_upload(kSceneLimit, "genau");
  ASSERT_EQ(exact.status, 200) << exact.body;
  // The limit itself is still allowed, and the package is the only file in the store.
  EXPECT_EQ(store_files(), (std::vector<std::string>{exact.json()["file_path"].get<std::string>()}));
}

TEST_F(CareerWorlds, OneByteMoreIsRefusedAndLeavesNoFile) {
  auto over = stream_upload(kSceneLimit + 1, "zu-gross");
  EXPECT_EQ(over.status, 400);
  // This is the refusal of the scene's own size, worded differently from the one for a whole body
  // that is too large, tested below.
  EXPECT_EQ(over.error(), "scene package exceeds 536870912 bytes");
  EXPECT_EQ(store_files(), std::vector<std::string>{});
}

TEST_F(CareerWorlds, AnOversizedBodyIsAnsweredNotReset) {
  // A body past the route's limit is refused while it is read, once the
  // limit is passed inside the scene, whether chunked or announced by a
  // Content-Length; the client reads the answer instead of a reset.
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    bool early = false;
    // 600 MiB is 88 MiB above the scene limit, which leaves plenty unsent when the answer arrives.
    auto huge = stream_upload(600ull << 20, "riesig", chunked, &early);
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.error(), "Die Szenendatei konnte nicht gelesen werden: Error parsing `multipart/form-data` request");
    // Shows that the answer came before the whole scene was sent; without this a server that read
    // all 600 MiB first would pass too.
    EXPECT_TRUE(early);
  }
  EXPECT_EQ(store_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kw::test::blackbox_career_worlds
