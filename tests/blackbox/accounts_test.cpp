// Staff accounts as a client sees them on the real server: sign-in, me and
// logout, the guards judging the database on every request, the admin user
// API with its texts and the last-admin rule, the sign-in limits, and the
// start-up admin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Runs the server as a child process in a temporary directory and judges it by HTTP replies, log
// lines and exit state. A test first brings a server up, which also picks the port that later
// requests go to. Account helpers then build on one shared request function, and tokens from
// sign-ins are passed on as bearer headers. The directory outlives a single server, so a test can
// stop one process and start another on the same stored accounts.
constexpr const char* kBlocked = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";
constexpr const char* kNotAdmin = "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.";
constexpr const char* kExpired = "Die Sitzung ist abgelaufen. Bitte neu anmelden.";

// The default status 0 stands for a request that got no response, so it matches no status a test
// expects.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  // Throws on a body that is not JSON, which is why tests tend to check the status first.
  Json json() const { return Json::parse(body); }
  // Parses without exceptions: a body that is no JSON object, or has no "error" key, comes back in
  // angle brackets. A body of oops gives <oops>, so a failed comparison still shows what the
  // server sent.
  std::string error() const {
    auto j = Json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + body + ">";
  }
};

// gtest builds a new fixture for each test, so accounts, limits and the sign-in counter start
// afresh every time.
class Accounts : public ::testing::Test {
 protected:
  // Declared before the server and therefore destroyed after it, so the directory object is still
  // there while the process object is torn down.
  TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<ServerProcess> server;
  int sign_ins = 0;

  // Values from the test win over the defaults set with emplace, except BIND_ADDR, which is always
  // overwritten. The call also changes the port member, so requests made afterwards go to the
  // server started from these options.
  ServerOptions options(std::map<std::string, std::string> env) {
    ServerOptions o;
    o.workdir = dir.path();
    o.env = std::move(env);
    o.env.emplace("NO_COLOR", "1");
    // The test client plays a reverse proxy on loopback: its forwarding
    // headers name the client, so one test can sign in as many people.
    o.env.emplace("TRUSTED_PROXIES", "127.0.0.1");
    port = free_port();
    o.env["BIND_ADDR"] = "127.0.0.1:" + std::to_string(port);
    // These names are listed for removal so that settings in the shell running the tests do not
    // change what the server does.
    o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "SCENES_DIR", "WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR",
               "SITE_DIR", "BOOTSTRAP_ADMIN_USERNAME", "BOOTSTRAP_ADMIN_PASSWORD", "RUN_SEED", "CONTENT_DIR",
               "AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY"};
    // A variable must not be both set and unset: with the default start, for example, both
    // BOOTSTRAP_ADMIN names leave this list again.
    for (const auto& [k, v] : o.env) std::erase(o.unset, k);
    return o;
  }

  // Without an argument the server gets the admin Chefin; an explicit empty map starts it with no
  // admin at all. Waiting for the log line keeps the first request from arriving before the port
  // is open. A failed ASSERT_TRUE leaves this helper only, not the calling test.
  void start(std::map<std::string, std::string> env = {{"BOOTSTRAP_ADMIN_USERNAME", "Chefin"},
                                                        {"BOOTSTRAP_ADMIN_PASSWORD", "geheim123"}}) {
    server = std::make_unique<ServerProcess>(options(std::move(env)));
    ASSERT_TRUE(server->wait_for_log("listening")) << server->stdout_text() << server->stderr_text();
  }

  // Covers tests that end with the server up. The pointer is null if a test never started one, and
  // a test that stopped its server itself has nothing left to do here.
  void TearDown() override {
    if (server && server->running()) {
      server->send_signal(SIGTERM);
      server->wait_exit();
    }
  }

  Reply send(std::string_view method, std::string_view target, HeaderList headers = {},
             std::optional<std::string> body = std::nullopt) {
    // The JSON type is added only if the caller gave none, which lets a test send a wrong one. The
    // comparison is exact, so callers must write the header name in lower case.
    if (body && std::none_of(headers.begin(), headers.end(), [](auto& h) { return h.first == "content-type"; }))
      headers.emplace_back("content-type", "application/json");
    auto r = http_request(port, method, target, headers, body);
    if (!r) return Reply{};
    return Reply{r->status, r->header("content-type").value_or(""), r->body};
  }

  static HeaderList bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

  // Checks nothing itself, because several tests expect the sign-in to be refused.
  Reply login(const std::string& name, const std::string& password, HeaderList headers = {}) {
    return send("POST", "/api/auth/login", std::move(headers), Json{{"username", name}, {"password", password}}.dump());
  }
  // The token of a successful sign-in, each from a client address of its
  // own, so that the sign-in limit of one address never decides a test
  // about something else.
  std::string token_of(const std::string& name, const std::string& password) {
    auto r = login(name, password, {{"x-forwarded-for", "198.18.0." + std::to_string(++sign_ins % 250)}});
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return r.status == 200 ? r.json()["token"].get<std::string>() : "";
  }
  // Creates an account as `admin`; returns its id.
  std::string create(const std::string& admin, const std::string& name, const std::string& role) {
    // The password is derived from the name exactly as spelled, so Lehrer gets passwort-Lehrer,
    // and callers rebuild it the same way to sign in.
    auto r = send("POST", "/api/admin/users", bearer(admin),
                  Json{{"username", name}, {"password", "passwort-" + name}, {"role", role}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["user_id"].get<std::string>() : "";
  }
  // Hands back the raw reply, since refusals are as much under test as successes.
  Reply set_role(const std::string& admin, const std::string& id, const std::string& role) {
    return send("PUT", "/api/admin/users/" + id + "/role", bearer(admin), Json{{"role", role}}.dump());
  }
  Reply set_blocked(const std::string& admin, const std::string& id, bool blocked) {
    return send("PUT", "/api/admin/users/" + id + "/blocked", bearer(admin), Json{{"blocked", blocked}}.dump());
  }
};

TEST_F(Accounts, SignInMeAndLogout) {
  start();
  // Surrounding blanks and letter case do not matter when signing in, but the reply carries the
  // name as it was stored, Chefin.
  auto r = login("  chefin ", "geheim123");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["username"], "Chefin");
  EXPECT_EQ(j["role"], "admin");
  EXPECT_EQ(j["kind"], "staff");
  // Eight hours: 8 * 3600 = 28800.
  EXPECT_EQ(j["expires_in_secs"], 28800);
  std::string token = j["token"];

  auto me = send("GET", "/api/auth/me", bearer(token));
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.json()["username"], "Chefin");
  EXPECT_EQ(me.json()["role"], "admin");
  EXPECT_EQ(me.json()["user_id"], j["user_id"]);

  EXPECT_EQ(send("POST", "/api/auth/logout", bearer(token)).body, R"({"ok":true})");
  // A second logout with the same token gets the same answer, although the session is already
  // gone.
  EXPECT_EQ(send("POST", "/api/auth/logout", bearer(token)).body, R"({"ok":true})");
  auto after = send("GET", "/api/auth/me", bearer(token));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.error(), kExpired);

  // One character short of the real password. The client's text leaves open whether name or
  // password was wrong; only the log below gives the reason.
  auto wrong = login("Chefin", "geheim12");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), "Benutzername oder Passwort ist falsch.");
  EXPECT_TRUE(server->wait_for_log(R"(login rejected username="Chefin" reason="wrong password")"));
}

// A ticket can be had only while the session lives: after logout the same token gets the expired
// text instead.
TEST_F(Accounts, SignedInClientsGetJoinTickets) {
  start();
  std::string token = token_of("Chefin", "geheim123");
  auto r = send("POST", "/api/ws/ticket", bearer(token));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["ticket"].get<std::string>().starts_with("jt_"));
  EXPECT_EQ(r.json()["expires_in"], 30);
  send("POST", "/api/auth/logout", bearer(token));
  EXPECT_EQ(send("POST", "/api/ws/ticket", bearer(token)).error(), kExpired);
}

TEST_F(Accounts, GuardsJudgeTheDatabaseOnEveryRequest) {
  start();
  std::string admin = token_of("Chefin", "geheim123");
  std::string id = create(admin, "Lehrer", "teacher");
  // The name is matched regardless of case, while the password keeps the capital L it was created
  // with.
  std::string teacher = token_of("lehrer", "passwort-Lehrer");

  // A valid session without admin rights gets 401 here, not 403; the 403 further down belongs to
  // blocked accounts.
  auto refused = send("GET", "/api/admin/users", bearer(teacher));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.error(), kNotAdmin);

  // A role change takes effect on the existing token at once.
  ASSERT_EQ(set_role(admin, id, "admin").status, 200);
  EXPECT_EQ(send("GET", "/api/admin/users", bearer(teacher)).status, 200);
  // The session keeps the role it was opened with, while the admin guard looks at the current one.
  // That is why this token passes the guard above and is still reported as teacher here.
  EXPECT_EQ(send("GET", "/api/auth/me", bearer(teacher)).json()["role"], "teacher");  // role of sign-in
  ASSERT_EQ(set_role(admin, id, "teacher").status, 200);
  EXPECT_EQ(send("GET", "/api/admin/users", bearer(teacher)).error(), kNotAdmin);

  // Blocking: 403 once, then the session is gone; sign-in is refused too.
  auto blocked = set_blocked(admin, id, true);
  ASSERT_EQ(blocked.status, 200);
  EXPECT_EQ(blocked.json()["blocked"], true);
  auto first = send("GET", "/api/auth/me", bearer(teacher));
  EXPECT_EQ(first.status, 403);
  EXPECT_EQ(first.error(), kBlocked);
  // The 403 reply used up the session, so the same token now looks like any expired one.
  EXPECT_EQ(send("GET", "/api/auth/me", bearer(teacher)).error(), kExpired);
  auto again = login("Lehrer", "passwort-Lehrer");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.error(), kBlocked);
}

TEST_F(Accounts, AdminUserApiTexts) {
  start();
  std::string admin = token_of("Chefin", "geheim123");
  // The cases on demoting or blocking oneself need the id of the very account that sends the
  // request.
  std::string self = send("GET", "/api/auth/me", bearer(admin)).json()["user_id"];
  create(admin, "Lehrer", "teacher");
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  };
  // LEHRER collides with Lehrer because names are compared without case, and %20 is a blank id
  // that counts as missing. The unknown user nobody gets 400 with the role chef but 404 with a
  // valid one, so the role is checked before the user is looked up. An admin token is used
  // throughout, so the refusals come from the rules and not from the guard.
  const Case cases[] = {
      {"POST", "/api/admin/users", R"({"username":"LEHRER","password":"geheim123","role":"teacher"})", 400,
       "username already taken"},
      {"POST", "/api/admin/users", R"({"username":"","password":"geheim123","role":"teacher"})", 400,
       "username must be 1\u201364 characters"},
      {"POST", "/api/admin/users", R"({"username":"neu","password":"kurz","role":"teacher"})", 400,
       "password must be at least 8 characters"},
      {"POST", "/api/admin/users", R"({"username":"neu","password":"geheim123","role":"student"})", 400,
       "role must be teacher or admin"},
      {"PUT", "/api/admin/users/%20/role", R"({"role":"teacher"})", 400, "missing user_id"},
      {"PUT", "/api/admin/users/nobody/role", R"({"role":"chef"})", 400, "role must be student, teacher, or admin"},
      {"PUT", "/api/admin/users/nobody/role", R"({"role":"teacher"})", 404, "user not found"},
      {"PUT", "/api/admin/users/" + self + "/role", R"({"role":"teacher"})", 403,
       "cannot demote your own admin role"},
      {"PUT", "/api/admin/users/" + self + "/blocked", R"({"blocked":true})", 403, "cannot block yourself"},
      {"PUT", "/api/admin/users/nobody/blocked", R"({"blocked":true})", 404, "user not found"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, bearer(admin), c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.error(), c.message) << c.target << " " << c.body;
  }
  auto list = send("GET", "/api/admin/users", bearer(admin));
  ASSERT_EQ(list.status, 200);
  // Two entries show that none of the refused creations left an account behind.
  ASSERT_EQ(list.json().size(), 2u);
  // Newest sign-in first; an account never signed in counts from its creation.
  EXPECT_EQ(list.json()[0]["username"], "Lehrer");
  EXPECT_EQ(list.json()[1]["username"], "Chefin");
}

// Two admins, the only unblocked ones, block each other at the same moment:
// exactly one succeeds, and an unblocked admin always remains.
TEST_F(Accounts, TheLastAdminSurvivesTwoAdminsActingAtOnce) {
  start();
  std::string keeper = token_of("Chefin", "geheim123");
  std::string keeper_id = send("GET", "/api/auth/me", bearer(keeper)).json()["user_id"];
  // Two requests need not overlap in a single try, so the race is run four times. Names such as a0
  // and b0, then a1 and b1, keep the rounds from colliding.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string a_name = "a" + std::to_string(round), b_name = "b" + std::to_string(round);
    std::string a_id = create(keeper, a_name, "admin"), b_id = create(keeper, b_name, "admin");
    std::string a = token_of(a_name, "passwort-" + a_name), b = token_of(b_name, "passwort-" + b_name);
    // With the keeper blocked, and the accounts of earlier rounds blocked too, a and b are the
    // only admins left who can act.
    ASSERT_EQ(set_blocked(a, keeper_id, true).status, 200);

    // Each thread writes its own reply, and both are read only after the joins.
    Reply by_a, by_b;
    std::thread ta([&] { by_a = set_blocked(a, b_id, true); });
    std::thread tb([&] { by_b = set_blocked(b, a_id, true); });
    ta.join();
    tb.join();
    // Comparing the two outcomes for inequality fails both when both blocks succeed and when
    // neither does.
    EXPECT_NE(by_a.status == 200, by_b.status == 200) << by_a.body << " / " << by_b.body;
    const Reply& lost = by_a.status == 200 ? by_b : by_a;
    EXPECT_EQ(lost.status, 403);
    // The text depends on timing. If the loser's own block is already visible when its request is
    // judged, it is told that it is blocked; if it gets past that check, the last-admin rule
    // refuses it.
    EXPECT_THAT(lost.error(), ::testing::AnyOf(std::string("cannot block the last remaining admin"), kBlocked));

    // The winner gives the keeper back its admin rights and is then blocked,
    // so the next round starts again with one unblocked admin.
    std::string winner = by_a.status == 200 ? a : b;
    // The winner has to act first, because the keeper is still blocked and could not block
    // anybody.
    ASSERT_EQ(set_blocked(winner, keeper_id, false).status, 200);
    keeper = token_of("Chefin", "geheim123");
    // If a won, a_id is blocked here, otherwise b_id. The loser was blocked in the race, so the
    // keeper alone remains.
    ASSERT_EQ(set_blocked(keeper, by_a.status == 200 ? a_id : b_id, true).status, 200);
  }
  // The rule itself, seen alone: the one unblocked admin cannot demote itself away.
  EXPECT_EQ(set_role(keeper, keeper_id, "teacher").error(), "cannot demote your own admin role");
}

TEST_F(Accounts, SignInIsLimitedPerUserNameAndPerAddress) {
  start();
  // Ten wrong tries in alternating spelling are answered normally. The eleventh has the right
  // password and is refused all the same, so a correct password does not lift the limit.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login(i % 2 ? "CHEFIN" : "chefin", "falsch").status, 401) << i;
  auto limited = login("Chefin", "geheim123");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error(), "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.");
  EXPECT_TRUE(server->wait_for_log(R"(login rejected username="Chefin" reason="rate limited")"));

  HeaderList from{{"x-forwarded-for", "198.51.100.7, 203.0.113.9"}};
  // Ten different names, one try each, so no single name gets near ten failures and only the
  // shared address can cause the 429. These requests are answered although the tries without a
  // forwarding header are already limited.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login("name" + std::to_string(i), "x", from).status, 401) << i;
  EXPECT_EQ(login("someone", "x", from).status, 429);
  // The name just refused gets the ordinary 401 from another address, so it was the address that
  // had run out and not the name.
  EXPECT_EQ(login("someone", "x", {{"x-forwarded-for", "203.0.113.10"}}).status, 401);
}

TEST_F(Accounts, MalformedBodiesAreAnsweredBeforeAnyGuard) {
  start();
  struct Case {
    std::string method, target, content_type, body;
    int status;
  };
  // Broken JSON gives 400, a content type other than JSON 415, and JSON with a missing or wrongly
  // typed field 422. None of the requests carries a token, so a guard running first would answer
  // 401 instead.
  const Case cases[] = {
      {"POST", "/api/admin/users", "application/json", R"({"username":)", 400},
      {"POST", "/api/admin/users", "text/plain", R"({})", 415},
      {"PUT", "/api/admin/users/x/role", "application/json", R"({"role":7})", 422},
      {"PUT", "/api/admin/users/x/blocked", "application/json", R"({})", 422},
      {"POST", "/api/auth/login", "application/json", R"({"username":"Chefin"})", 422},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, {{"content-type", c.content_type}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    // These replies are plain text, unlike the JSON error objects that the guards and user rules
    // send.
    EXPECT_THAT(r.content_type, HasSubstr("text/plain")) << c.target;
  }
  // The counterpart: a well-formed body without a token gets as far as the guard.
  auto guarded = send("POST", "/api/admin/users", {},
                      R"({"username":"neu","password":"geheim123","role":"teacher"})");
  EXPECT_EQ(guarded.status, 401);
  EXPECT_EQ(guarded.error(), "missing Authorization bearer token");
}

// The counts follow the role the session was opened with; health asks no
// database and ends no session, so a blocked teacher keeps them until a
// guarded request refuses her.
TEST_F(Accounts, HealthShowsCountsToLiveStaffSessions) {
  start();
  std::string admin = token_of("Chefin", "geheim123");
  std::string id = create(admin, "Lehrer", "teacher");
  std::string teacher = token_of("Lehrer", "passwort-Lehrer");
  // Json is the ordered variant, so the names come out in the order the server wrote them, and the
  // comparisons below check that order as well.
  auto keys = [&](const HeaderList& h) {
    std::vector<std::string> out;
    auto j = send("GET", "/api/health", h).json();
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  const std::vector<std::string> plain{"status", "backend", "uptime_secs"};
  const std::vector<std::string> staff{"status", "backend", "uptime_secs", "sessions", "presence_players"};
  EXPECT_EQ(keys({}), plain);
  EXPECT_EQ(keys(bearer(teacher)), staff);
  // The scheme word must be spelled Bearer; in lower case the request is treated as one without a
  // session and is not refused.
  EXPECT_EQ(keys({{"authorization", "bearer " + teacher}}), plain);
  ASSERT_EQ(set_blocked(admin, id, true).status, 200);
  EXPECT_EQ(keys(bearer(teacher)), staff);
  EXPECT_EQ(keys(bearer(admin)), staff);
  auto me = send("GET", "/api/auth/me", bearer(teacher));
  EXPECT_EQ(me.status, 403);
  EXPECT_EQ(me.error(), kBlocked);
  EXPECT_EQ(keys(bearer(teacher)), plain);
}

TEST_F(Accounts, StartUpAdminIsCreatedOnceAndReported) {
  start({});
  EXPECT_TRUE(server->wait_for_log(
      "INFO kompasswerft::domain::users: BOOTSTRAP_ADMIN_USERNAME is unset \u2014 skipping bootstrap, no admin will "
      "be created"));
  EXPECT_TRUE(server->wait_for_log(
      "WARN kompasswerft::startup: no staff accounts exist \u2014 every login will be refused; set "
      "BOOTSTRAP_ADMIN_USERNAME and BOOTSTRAP_ADMIN_PASSWORD and restart"));
  // The process must be gone before the next start, which replaces the server object and works on
  // the same directory.
  server->send_signal(SIGTERM);
  ASSERT_TRUE(server->wait_exit());

  // The blanks around the name are dropped, as the log line shows, but those in the password
  // belong to it and are needed to sign in.
  start({{"BOOTSTRAP_ADMIN_USERNAME", " Chefin "}, {"BOOTSTRAP_ADMIN_PASSWORD", " mit Leerzeichen "}});
  EXPECT_TRUE(server->wait_for_log(R"(INFO kompasswerft::domain::users: bootstrapped Admin user username="Chefin")"));
  EXPECT_TRUE(server->wait_for_log("INFO kompasswerft::startup: staff accounts ready staff=1 admins=1"));
  EXPECT_EQ(login("chefin", " mit Leerzeichen ").status, 200);
  server->send_signal(SIGTERM);
  ASSERT_TRUE(server->wait_exit());

  // The name differs from the stored one only in case and so counts as present. The old password
  // keeps working and the new one is refused.
  start({{"BOOTSTRAP_ADMIN_USERNAME", "CHEFIN"}, {"BOOTSTRAP_ADMIN_PASSWORD", "ein anderes"}});
  EXPECT_TRUE(server->wait_for_log("bootstrap admin already present \u2014 BOOTSTRAP_ADMIN_PASSWORD was NOT applied "
                                   "to it username=\"CHEFIN\""));
  EXPECT_EQ(login("chefin", " mit Leerzeichen ").status, 200);
  EXPECT_EQ(login("chefin", "ein anderes").status, 401);
}

TEST_F(Accounts, StartUpStopsOnABootstrapAdminThatBreaksTheRules) {
  // Built directly because start() waits for the listening line, which this server is not meant to
  // reach. The password kurz! has 5 characters where 8 are required.
  server = std::make_unique<ServerProcess>(
      options({{"BOOTSTRAP_ADMIN_USERNAME", "Chefin"}, {"BOOTSTRAP_ADMIN_PASSWORD", "kurz!"}}));
  auto exit = server->wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(1));
  // Compares the complete error output, so an additional line on stderr would fail the test too.
  EXPECT_EQ(server->stderr_text(),
            "Error: failed to bootstrap admin user\n\nCaused by:\n    password must be at least 8 characters\n");
}

}  // namespace
}  // namespace kw::test
