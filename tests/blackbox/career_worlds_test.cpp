// Career-world packages against the server binary: the streaming upload
// with its order of refusals and its size limits, the admin list, the
// chunked download, the budgets, and parallel identical uploads.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint64_t kSceneLimit = 536870912;
constexpr const char* kBoundary = "grenze42";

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

std::string utf16le(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string part(std::string_view disposition, std::string_view body, std::string_view extra = "") {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data" + std::string(disposition) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body) + "\r\n";
}
std::string named(std::string_view name, std::string_view body, std::string_view extra = "") {
  return part("; name=\"" + std::string(name) + "\"", body, extra);
}
std::string meta(std::string_view slug, std::string_view version) {
  return named("metadata", Json{{"slug", slug}, {"version", version}}.dump());
}
std::string scene(std::string_view bytes) {
  return named("scene", bytes, "Content-Type: application/octet-stream\r\n");
}
std::string form(std::initializer_list<std::string> parts) {
  std::string out;
  for (auto& p : parts) out += p;
  return out + "--" + kBoundary + "--\r\n";
}

// Deterministic bytes that are not all alike.
std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

struct Reply {
  int status = 0;
  std::string body;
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
    o.env = {{"NO_COLOR", "1"},
             {"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
             {"BOOTSTRAP_ADMIN_USERNAME", "Chefin"},
             {"BOOTSTRAP_ADMIN_PASSWORD", "geheim123"},
             {"SCENES_DIR", (dir.path() / "scenes").string()},
             {"RUN_SEED", "0"}};
    o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR", "SITE_DIR",
               "CONTENT_DIR"};
    server = std::make_unique<ServerProcess>(o);
    ASSERT_TRUE(server->wait_for_log("listening")) << server->stdout_text() << server->stderr_text();
    admin = login("Chefin", "geheim123");
  }
  void TearDown() override {
    if (server && server->running()) {
      server->send_signal(SIGTERM);
      server->wait_exit();
    }
  }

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
  Reply upload(const std::string& body, const std::string& token = "") {
    HeaderList h = bearer(token.empty() ? admin : token);
    h.emplace_back("content-type", std::string("multipart/form-data; boundary=") + kBoundary);
    return send("POST", "/api/admin/career-worlds", h, body);
  }

  // An upload whose scene of `size` bytes is streamed in pieces, with a
  // Content-Length or in chunked coding; stops sending once the server
  // answers early, as a client should.
  Reply stream_upload(std::uint64_t size, std::string_view slug, bool chunked = false, bool* stopped_early = nullptr) {
    const std::string head = meta(slug, "1") + "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"scene\"\r\n\r\n";
    const std::string tail = "\r\n--" + std::string(kBoundary) + "--\r\n";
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
    const std::string piece = pattern(1 << 20, 7);
    bool early = false;
    for (std::uint64_t sent = 0; sent < size;) {
      if (c.answered_early()) {
        early = true;
        break;
      }
      auto n = std::min<std::uint64_t>(piece.size(), size - sent);
      if (!c.send(framed(std::string_view(piece).substr(0, n)))) break;
      sent += n;
    }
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
  c.send("GET /api/career-worlds/werkstatt/download HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + admin +
         "\r\nConnection: close\r\n\r\n");
  std::string raw = c.read_raw(30s);
  auto end_of_head = raw.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos);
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

TEST_F(CareerWorlds, RefusalsComeInTheirOrder) {
  const std::string s = scene("PCK");
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;  // empty: multipart with the boundary
    int status;
    std::string error;  // a prefix of the message when it ends in "..."
  };
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  const Case cases[] = {
      {"not a form", "{}", "application/json", 400,
       "Der Upload ist unlesbar: Invalid `boundary` for `multipart/form-data` request"},
      {"form without boundary", "x", "multipart/form-data", 400,
       "Der Upload ist unlesbar: Invalid `boundary` for `multipart/form-data` request"},
      {"broken form", "--grenze42\r\nno header end", "", 400,
       "Der Upload ist unlesbar: Error parsing `multipart/form-data` request"},
      {"part named in another case", form({named("Scene", "x"), meta("a", "1")}), "", 400,
       "Unerwartetes Feld im Upload: Scene"},
      {"part without name", form({part("", "x"), meta("a", "1")}), "", 400, "Unerwartetes Feld im Upload: "},
      {"unexpected part after the others", form({meta("a", "1"), s, named("extra", "x")}), "", 400,
       "Unerwartetes Feld im Upload: extra"},
      {"no part at all", form({}), "", 400, "Es wurden keine Metadaten mitgeschickt."},
      {"only a scene", form({s}), "", 400, "Es wurden keine Metadaten mitgeschickt."},
      {"only metadata", form({meta("a", "1")}), "", 400, "Es wurde keine Szenendatei mitgeschickt."},
      {"metadata not JSON", form({named("metadata", "{slug"), s}), "", 400,
       "Die Metadaten sind kein g\u00fcltiges JSON: ..."},
      {"metadata with slug twice", form({named("metadata", R"({"slug":"a","slug":"b","version":"1"})"), s}), "",
       400, "Die Metadaten sind kein g\u00fcltiges JSON: duplicate field `slug` at line 1 column ..."},
      {"metadata without version", form({named("metadata", R"({"slug":"a"})"), s}), "", 400,
       "Die Metadaten sind kein g\u00fcltiges JSON: missing field `version` at line 1 column ..."},
      {"metadata neither object nor array", form({named("metadata", "5"), s}), "", 400,
       "Die Metadaten sind kein g\u00fcltiges JSON: invalid type: integer `5`, expected struct "
       "CareerWorldUploadMeta..."},
      {"empty slug before empty scene", form({meta(" ", "1"), scene("")}), "", 400, "slug and version are required"},
      {"blank version", form({meta("a", "  "), s}), "", 400, "slug and version are required"},
      {"slug starting with a hyphen", form({meta("-a", "1"), s}), "", 400, "slug must be lowercase kebab-case"},
      {"slug with a capital", form({meta("Werk", "1"), s}), "", 400, "slug must be lowercase kebab-case"},
      {"slug with an underscore", form({meta("a_b", "1"), s}), "", 400, "slug must be lowercase kebab-case"},
      {"slug with an umlaut", form({meta("b\u00e4r", "1"), s}), "", 400, "slug must be lowercase kebab-case"},
      {"version that cannot be a header", form({meta("a", "1\r\nx-evil: 1"), s}), "", 400,
       "version must be printable ASCII text"},
      {"slug of 81 bytes", form({meta(std::string(81, 'a'), "1"), s}), "", 400, "slug must be at most 80 characters"},
      {"slug of 100000 bytes", form({meta(std::string(100000, 'a'), "1"), s}), "", 400,
       "slug must be at most 80 characters"},
      {"version of 65 characters", form({meta("a", std::string(65, '1')), s}), "", 400,
       "version must be at most 64 characters"},
      {"version of 1000000 characters", form({meta("a", std::string(1000000, '1')), s}), "", 400,
       "version must be at most 64 characters"},
      {"empty scene", form({meta("a", "1"), scene("")}), "", 400, "scene package is empty"},
      {"one-letter slug", form({meta("a", "1"), s}), "", 200, ""},
      {"slug of 80 bytes and version of 64", form({meta(std::string(80, 'b'), std::string(64, '2')), s}), "", 200, ""},
      {"digits, doubled and trailing hyphens", form({meta("12--3-", "1"), s}), "", 200, ""},
      {"the later metadata and scene count", form({meta("x", "1"), scene("erste"), meta("spaet", "2"), s}), "",
       200, ""},
      {"array form of the metadata", form({named("metadata", R"(["feld", "3"])"), s}), "", 200, ""},
      {"metadata in UTF-16LE with its byte-order mark",
       form({named("metadata", "\xff\xfe" + utf16le(u"{\"slug\": \"sechzehn\", \"version\": \"16\"}"),
                   "Content-Type: application/json; charset=utf-16le\r\n"),
             s}),
       "", 200, ""},
      {"metadata in UTF-16LE by its label",
       form({named("metadata", utf16le(u"{\"slug\": \"etikett\", \"version\": \"\u00fc\"}"),
                   "Content-Type: application/json; charset=UTF-16LE\r\n"),
             s}),
       "", 400, "version must be printable ASCII text"},
  };
  // Every attempt counts against the session's upload budget of ten.
  std::string token = admin;
  int used = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (used++ == 10) {
      token = login("Chefin", "geheim123");
      used = 1;
    }
    HeaderList h = bearer(token);
    h.emplace_back("content-type", c.content_type.empty() ? multipart : c.content_type);
    auto r = send("POST", "/api/admin/career-worlds", h, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) continue;
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  std::map<std::string, std::string> versions;
  for (auto& w : send("GET", "/api/career-worlds", bearer(admin)).json()) versions[w["slug"]] = w["version"];
  EXPECT_EQ(versions["spaet"], "2");
  EXPECT_EQ(versions["feld"], "3");
  EXPECT_EQ(versions["sechzehn"], "16");
  EXPECT_EQ(versions.count("x"), 0u);
  // No refused upload left a file behind: only the one accepted package.
  EXPECT_EQ(store_files(), (std::vector<std::string>{sha256_hex("PCK") + ".pck"}));
}

TEST_F(CareerWorlds, ASceneOfExactlyTheLimitIsStored) {
  auto exact = stream_upload(kSceneLimit, "genau");
  ASSERT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(store_files(), (std::vector<std::string>{exact.json()["file_path"].get<std::string>()}));
}

TEST_F(CareerWorlds, OneByteMoreIsRefusedAndLeavesNoFile) {
  auto over = stream_upload(kSceneLimit + 1, "zu-gross");
  EXPECT_EQ(over.status, 400);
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
    auto huge = stream_upload(600ull << 20, "riesig", chunked, &early);
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.error(), "Die Szenendatei konnte nicht gelesen werden: Error parsing `multipart/form-data` request");
    EXPECT_TRUE(early);
  }
  EXPECT_EQ(store_files(), std::vector<std::string>{});
}

TEST_F(CareerWorlds, GuardsAndBudgets) {
  // No session: the guard's 401, nothing taken from the budget.
  auto anon = send("POST", "/api/admin/career-worlds", {}, "x");
  EXPECT_EQ(anon.status, 401);
  auto anon_dl = send("GET", "/api/career-worlds/welt/download");
  EXPECT_EQ(anon_dl.status, 401);
  // The pre-check of the GET routes comes before the guard.
  auto big = send("GET", "/api/career-worlds", {{"content-length", "1048577"}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.error(), "Die Anfrage ist zu gro\u00df.");

  EXPECT_EQ(send("GET", "/api/career-worlds", bearer(admin)).body, "[]");
  ASSERT_EQ(upload(form({meta("welt", "1"), scene("abc")})).status, 200);
  // Unknown slugs take nothing from the download budget; 20 downloads do.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("GET", "/api/career-worlds/nichts/download", bearer(admin)).status, 404);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(send("GET", "/api/career-worlds/welt/download", bearer(admin)).status, 200);
  auto dl = send("GET", "/api/career-worlds/welt/download", bearer(admin));
  EXPECT_EQ(dl.status, 429);
  EXPECT_EQ(dl.error(), "Zu viele Downloads. Bitte in ein paar Minuten erneut versuchen.");

  // Ten uploads per session; the eleventh is refused before its body is read.
  for (int i = 1; i < 10; ++i) ASSERT_EQ(upload(form({meta("welt", "1"), scene("abc")})).status, 200) << i;
  auto refused = upload("kein Formular");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "Zu viele Uploads. Bitte in ein paar Minuten erneut versuchen.");
}

TEST_F(CareerWorlds, ParallelIdenticalUploadsLeaveOneFile) {
  const std::string bytes = pattern(16 << 20, 3);
  const std::string body = form({meta("gleich", "1"), scene(bytes)});
  std::vector<std::thread> threads;
  std::vector<Reply> replies(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { replies[i] = upload(body); });
  for (auto& t : threads) t.join();
  for (auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["content_hash"], sha256_hex(bytes));
  }
  EXPECT_EQ(store_files(), (std::vector<std::string>{sha256_hex(bytes) + ".pck"}));
}

}  // namespace
}  // namespace kw::test
