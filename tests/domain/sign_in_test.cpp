// Staff sign-in called directly: the limits per name and per address, the
// account checks in their order, the same hashing work for every name, and
// the session with the role the account holds now; on both backends.
#include "domain/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "auth/password.hpp"
#include "runtime/both.hpp"
#include "runtime/runtime.hpp"
#include "support/accounts_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "util/time.hpp"

namespace kw::test::domain_sign_in {
using namespace kw::domain::sign_in;
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using auth::service::SessionInfo;

constexpr const char* kTooMany = "too many attempts: Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.";
constexpr const char* kBadCredentials = "bad credentials: Benutzername oder Passwort ist falsch.";
constexpr const char* kBlocked = "blocked: Dieses Konto ist gesperrt. Bitte an die Administration wenden.";
constexpr const char* kRejected = "WARN kompasswerft::api::auth: login rejected ";

// A failure of sign_in as "<kind>: <text>", so a table names both.
std::string refusal_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SignInError& e) {
    static constexpr const char* kKinds[] = {"too many attempts", "bad credentials", "blocked"};
    return std::string(kKinds[static_cast<int>(e.kind())]) + ": " + e.message();
  } catch (const auth::service::AuthError& e) {
    return "auth: " + e.message();
  } catch (const db::DbError& e) {
    return "db: " + e.message();
  }
}

std::string signed_in_as(const SignedIn& in) { return "signed in as " + in.username + " (" + in.role + ")"; }

// The lines taken so far without their times; the capture starts afresh.
std::vector<std::string> written(LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) out.push_back(without_time(line));
  logs.clear();
  return out;
}

class SignIn : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fresh_limits();
  }

  // A session service whose limits have counted nothing, on the test's clock.
  void fresh_limits() { state.auth = auth::service::AuthService::with_clock(clock.fn()); }

  struct Outcome {
    std::string text;  // signed_in_as(in), or the refusal
    SignedIn in;
  };

  Outcome attempt(const std::string& name, const std::string& password,
                  std::optional<std::string> address = std::nullopt, bool remember_me = false) {
    try {
      SignedIn in = sync(sign_in(state, Credentials{name, password, remember_me}, std::move(address)));
      return {signed_in_as(in), std::move(in)};
    } catch (...) {
      return {refusal_of(std::current_exception()), {}};
    }
  }

  // An attempt on an offline database: only what comes before the lookup
  // can answer it.
  std::string attempt_offline(const std::string& name, std::optional<std::string> address = std::nullopt) {
    auto online = state.db;
    state.db = closed();
    std::string text = attempt(name, "correct horse", std::move(address)).text;
    state.db = online;
    return text;
  }

  std::string last_login(const std::string& user_id) {
    static constexpr db::Sql kLastLogin{"SELECT last_login_at FROM users WHERE user_id = ?1",
                                        "SELECT last_login_at FROM users WHERE user_id = $1"};
    auto r = texts(query(*db, kLastLogin, {db::text(user_id)}));
    return r.empty() ? "<no account>" : r[0];
  }

  void store_hash(const std::string& user_id, const std::string& hash) {
    static constexpr db::Sql kStoreHash{"UPDATE users SET password_hash = ?1 WHERE user_id = ?2",
                                        "UPDATE users SET password_hash = $1 WHERE user_id = $2"};
    execute(*db, kStoreHash, {db::text(hash), db::text(user_id)});
  }

  // Signs in and notes the outcome under the typed name once it has ended.
  Task<void> noted(std::string name, std::string password, std::map<std::string, std::string>& ended) {
    std::exception_ptr failure;
    std::string outcome;
    try {
      auto task = sign_in(state, Credentials{name, std::move(password), false}, std::nullopt);
      SignedIn in = co_await std::move(task);
      outcome = signed_in_as(in);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) outcome = refusal_of(failure);
    ended[name] = outcome;
  }

  Task<void> side_by_side(std::vector<std::pair<std::string, std::string>> attempts, std::size_t from,
                          std::map<std::string, std::string>& ended) {
    if (from == attempts.size()) co_return;
    auto first = noted(attempts[from].first, attempts[from].second, ended);
    auto rest = side_by_side(attempts, from + 1, ended);
    auto together = runtime::both(std::move(first), std::move(rest));
    co_await std::move(together);
  }

  Task<void> lookup() {
    auto task = db->find_user_by_username("Kim");
    co_await std::move(task);
  }

  // `n` lookups side by side, so that the pool holds as many open connections.
  Task<void> open_connections(int n) {
    if (n == 0) co_return;
    auto together = runtime::both(lookup(), open_connections(n - 1));
    co_await std::move(together);
  }

  // Database round trips of the test's own, one after another, so that any
  // attempt that needs no hash has ended by the time they have; then the
  // attempts that have ended so far are noted and the gate's slots freed.
  Task<void> round_trips_then_free(std::size_t slots, const std::map<std::string, std::string>& ended,
                                   std::map<std::string, std::string>& ended_before_free) {
    for (int i = 0; i < 5; ++i) {
      auto one = lookup();
      co_await std::move(one);
    }
    ended_before_free = ended;
    for (std::size_t i = 0; i < slots; ++i) auth::password::hash_gate().release();
  }

  FakeClock clock;
};
KW_BOTH_BACKENDS(SignIn);

TEST_P(SignIn, OpensASessionForTheStoredAccountWithTheRoleItHoldsNow) {
  struct Case {
    std::string stored;
    std::vector<std::string> roles;
    std::string typed;
    bool remember_me;
    std::string role;
    std::uint64_t ttl_secs;
    std::string nickname;  // of the session
  };
  const Case cases[] = {
      {"Kim Lehrer", {"teacher"}, "  kIM lehrer ", false, "teacher", 28800, "Kim Lehrer"},
      {"Chefin", {"teacher", "admin"}, "\u3000CHEFIN\t", true, "admin", 2592000, "Chefin"},
      {"Nur ein Konto", {}, "nur ein konto", false, "student", 28800, "Nur ein Konto"},
      {"J\u00fcrgen", {"student", "teacher"}, "j\u00fcrgen", false, "teacher", 28800, "J\u00fcrgen"},
      {"Friederike von Hohenzollern", {"admin"}, "friederike von hohenzollern", true, "admin", 2592000,
       "Friederike von Hohenzoll"},
  };
  LogCapture logs("info");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string id = add_account(c.stored, c.roles);
    const std::string before = util::now_rfc3339();
    auto got = attempt(c.typed, "correct horse", std::nullopt, c.remember_me);
    const std::string after = util::now_rfc3339();
    ASSERT_EQ(got.text, "signed in as " + c.stored + " (" + c.role + ")");
    EXPECT_EQ(got.in.user_id, id);
    EXPECT_EQ(got.in.session.ttl_secs, c.ttl_secs);
    EXPECT_THAT(got.in.session.token, ::testing::StartsWith("qz_"));
    EXPECT_EQ(state.auth->session_info(got.in.session.token),
              (SessionInfo{id, c.nickname, c.role, std::nullopt, "", std::nullopt, false}));
    EXPECT_EQ(state.auth->session_remaining(got.in.session.token), std::chrono::seconds(c.ttl_secs));
    const std::string login = last_login(id);
    EXPECT_LE(before, login);
    EXPECT_LE(login, after);
  }
  EXPECT_EQ(written(logs), std::vector<std::string>{}) << "a sign-in that succeeds writes no line";

  // The role is read at each sign-in; a session keeps the role it was opened with.
  const std::string id = add_account("Pat", {"teacher"});
  auto first = attempt("Pat", "correct horse");
  ASSERT_EQ(first.text, "signed in as Pat (teacher)");
  sync(set_user_role(*db, id, "admin"));
  auto second = attempt("pat", "correct horse");
  ASSERT_EQ(second.text, "signed in as Pat (admin)");
  EXPECT_NE(second.in.session.token, first.in.session.token);
  EXPECT_EQ(state.auth->session_info(first.in.session.token).role, "teacher") << "a second device beside the first";
  EXPECT_EQ(state.auth->session_info(second.in.session.token).role, "admin");
}

TEST_P(SignIn, RefusesInTheOrderOfItsChecksAndLogsWhy) {
  const std::string kim = add_account("Kim", {"teacher"});
  const std::string blocked = add_account("Gesperrt", {"admin"}, "correct horse", true);
  const std::string without = add_account("Ohne", {"teacher"});
  store_hash(without, "");
  const std::string broken = add_account("Kaputt", {"teacher"});
  store_hash(broken, "plainword");
  const std::string broken_blocked = add_account("Kaputt und gesperrt", {"teacher"}, "correct horse", true);
  store_hash(broken_blocked, "plainword");
  const std::string spaced = add_account("Leer", {"teacher"}, " geheim 123 ");
  const std::string ids[] = {kim, blocked, without, broken, broken_blocked, spaced};

  struct Case {
    std::string name, password;
    std::string outcome;
    std::string logged;  // the fields of the one "login rejected" line; empty: no line
  };
  const Case cases[] = {
      // Unknown names, logged as they were sent.
      {"  niemand ", "correct horse", kBadCredentials, R"(username="  niemand " reason="unknown user")"},
      {"", "x", kBadCredentials, R"(username="" reason="unknown user")"},
      {" \t ", "", kBadCredentials, R"(username=" \t " reason="unknown user")"},
      {std::string("Kim\0", 4), "correct horse", kBadCredentials, R"(username="Kim\u{0}" reason="unknown user")"},
      // Blocked before the password is looked at; logged as stored.
      {"gesperrt", "correct horse", kBlocked, R"(username="Gesperrt" reason="account blocked")"},
      {"GESPERRT", "falsch", kBlocked, R"(username="Gesperrt" reason="account blocked")"},
      {"kaputt und gesperrt", "x", kBlocked, R"(username="Kaputt und gesperrt" reason="account blocked")"},
      // The password exactly as it came.
      {"KIM", "Correct horse", kBadCredentials, R"(username="Kim" reason="wrong password")"},
      {"kim", "correct horse ", kBadCredentials, R"(username="Kim" reason="wrong password")"},
      {"kim", "\u3000correct horse", kBadCredentials, R"(username="Kim" reason="wrong password")"},
      {"leer", "geheim 123", kBadCredentials, R"(username="Leer" reason="wrong password")"},
      {"leer", " geheim 123 ", "signed in as Leer (teacher)", ""},
      // No password stored: nothing matches, the empty password neither.
      {"ohne", "", kBadCredentials, R"(username="Ohne" reason="wrong password")"},
      {"ohne", "correct horse", kBadCredentials, R"(username="Ohne" reason="wrong password")"},
      // A stored value that is no hash at all is a failure, not a refusal.
      {"kaputt", "plainword", "auth: invalid PHC string: missing leading '$'", ""},
  };
  LogCapture logs("info");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.password);
    std::map<std::string, std::string> logins;
    for (const auto& id : ids) logins[id] = last_login(id);
    const auto sessions = state.auth->session_count();
    const bool signs_in = c.outcome.starts_with("signed in");

    EXPECT_EQ(attempt(c.name, c.password).text, c.outcome);
    EXPECT_EQ(written(logs), c.logged.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{kRejected + c.logged});
    EXPECT_EQ(state.auth->session_count(), sessions + (signs_in ? 1 : 0));
    if (!signs_in) {
      for (const auto& id : ids) EXPECT_EQ(last_login(id), logins[id]) << "a refusal records no sign-in";
    }
  }

  // The lookup comes right after the limits: a database failure answers before any account check.
  EXPECT_EQ(attempt_offline("Gesperrt"), "db: attempted to acquire a connection on a closed pool");
  EXPECT_EQ(written(logs), std::vector<std::string>{});
}

TEST_P(SignIn, LoggedNamesAreEscapedAndCut) {
  LogCapture logs("info");
  attempt(std::string(1 << 19, 'x') + "\n", "pw");
  attempt("evil\nINFO forged line", "pw");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[0].size(), 400u);
  EXPECT_THAT(lines[0], HasSubstr(std::string(64, 'x') + "\u2026\""));
  EXPECT_THAT(lines[1], HasSubstr("username=\"evil\\nINFO forged line\""));
}

// The login is recorded before the session is opened, so it stays recorded
// when the session cannot be.
TEST_P(SignIn, AFullSessionStoreFailsAfterTheLoginIsRecorded) {
  const std::string id = add_account("Kim", {"teacher"});
  while (state.auth->session_count() < auth::service::kMaxSessions) state.auth->insert_session(SessionInfo{}, 60);
  const std::string before = last_login(id);
  LogCapture logs("info");
  EXPECT_EQ(attempt("Kim", "correct horse").text, "auth: session store full");
  EXPECT_NE(last_login(id), before);
  EXPECT_EQ(written(logs), std::vector<std::string>{});
}

TEST_P(SignIn, TenAttemptsPerNameInFifteenMinutesSuccessfulOnesIncluded) {
  const std::string kim = add_account("Kim", {"teacher"});
  struct Case {
    const char* name;
    std::vector<std::string> spellings;  // taken in turn for the ten attempts
    std::string password;
    std::string outcome;  // of each of the ten
    std::string eleventh;  // typed name of the refused attempt, with the right password
    std::string after_window;  // its outcome fifteen minutes later
  };
  const Case cases[] = {
      {"wrong passwords, the name spelled in other ways",
       {" KIM ", "kim", "\u3000Kim", "kIm\t"}, "falsch", kBadCredentials, "Kim",
       "signed in as Kim (teacher)"},
      {"successful sign-ins", {"Kim"}, "correct horse", "signed in as Kim (teacher)", "kim",
       "signed in as Kim (teacher)"},
      {"blank names, all one name", {"", "  ", "\t"}, "x", kBadCredentials, " ", kBadCredentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_limits();
    // Each attempt from an address of its own: only the name counts them all.
    int address = 0;
    auto from_new_address = [&] { return "198.51.100." + std::to_string(++address); };
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(attempt(c.spellings[i % c.spellings.size()], c.password, from_new_address()).text, c.outcome) << i;

    LogCapture logs("info");
    const std::string before = last_login(kim);
    EXPECT_EQ(attempt(c.eleventh, "correct horse", from_new_address()).text, kTooMany);
    EXPECT_EQ(written(logs), std::vector<std::string>{kRejected + ("username=\"" + c.eleventh + "\" reason=\"rate limited\"")});
    EXPECT_EQ(last_login(kim), before);
    EXPECT_EQ(state.auth->session_count(), c.outcome == kBadCredentials ? 0u : 10u);
    // Refused before the lookup, and without an address too.
    EXPECT_EQ(attempt_offline(c.eleventh, from_new_address()), kTooMany);
    EXPECT_EQ(attempt_offline(c.eleventh), kTooMany);

    clock.advance(900s - 1ns);
    EXPECT_EQ(attempt_offline(c.eleventh), kTooMany);
    clock.advance(1ns);
    EXPECT_EQ(attempt(c.eleventh, "correct horse", from_new_address()).text, c.after_window)
        << "the first ten have left the window";
  }
}

TEST_P(SignIn, TenAttemptsPerAddressWhateverTheNames) {
  add_account("Kim", {"teacher"});
  add_account("Pat", {"teacher"});
  const std::string a = "203.0.113.7";
  for (int i = 0; i < 10; ++i) {
    auto got = i % 2 ? attempt("Kim", "correct horse", a) : attempt("name" + std::to_string(i), "x", a);
    EXPECT_EQ(got.text, i % 2 ? "signed in as Kim (teacher)" : kBadCredentials) << i;
  }
  // The first refusal of the address is written; later ones at most once
  // per ten seconds, with how many went unwritten.
  LogCapture logs("info");
  EXPECT_EQ(attempt("Pat", "correct horse", a).text, kTooMany);
  EXPECT_EQ(attempt_offline("niemand", a), kTooMany) << "refused before the lookup";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(attempt("Pat", "correct horse", a).text, kTooMany);
  clock.advance(10s);
  EXPECT_EQ(attempt("Pat", "correct horse", a).text, kTooMany);
  EXPECT_EQ(written(logs), (std::vector<std::string>{
                               kRejected + std::string(R"(username="Pat" reason="rate limited")"),
                               kRejected + std::string(R"(username="niemand" reason="rate limited" suppressed=0)"),
                               kRejected + std::string(R"(username="Pat" reason="rate limited" suppressed=20)")}));

  // Pat's refusals at that address did not count under the name: from
  // elsewhere, and without an address, Pat has all ten attempts.
  EXPECT_EQ(attempt("Pat", "correct horse", "203.0.113.8").text, "signed in as Pat (teacher)");
  EXPECT_EQ(attempt("Pat", "correct horse").text, "signed in as Pat (teacher)");
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(attempt("pat", "falsch", "192.0.2." + std::to_string(i)).text, kBadCredentials) << i;
  EXPECT_EQ(attempt("Pat", "correct horse", "192.0.2.99").text, kTooMany);
}

// An unknown name, and an account without a password, wait for a hash slot
// as a known name does, so that the time to answer tells nothing.
TEST_P(SignIn, EveryRefusedPasswordCostsAHashKnownNameOrNot) {
  add_account("Kim", {"teacher"});
  store_hash(add_account("Ohne", {"teacher"}), "");
  const std::vector<std::pair<std::string, std::string>> waiting = {
      {"Kim", "falsch"}, {"niemand", "falsch"}, {"Ohne", "falsch"}};
  std::map<std::string, std::string> ended, ended_before_free;
  // Every slot of the gate is held while the attempts run.
  const std::size_t slots = std::clamp<std::size_t>(runtime::usable_cores(), 1, 8);
  sync([&]() -> Task<void> {
    // No attempt waits for a connection to be opened while the test's own lookups find one idle.
    auto warm = open_connections(static_cast<int>(waiting.size()) + 1);
    co_await std::move(warm);
    for (std::size_t i = 0; i < slots; ++i) co_await auth::password::hash_gate().acquire();
    auto attempts = side_by_side(waiting, 0, ended);
    auto free_later = round_trips_then_free(slots, ended, ended_before_free);
    auto together = runtime::both(std::move(attempts), std::move(free_later));
    co_await std::move(together);
  }());
  EXPECT_EQ(ended_before_free, (std::map<std::string, std::string>{})) << "ended without a hash slot";
  EXPECT_EQ(ended, (std::map<std::string, std::string>{
                       {"Kim", kBadCredentials}, {"niemand", kBadCredentials}, {"Ohne", kBadCredentials}}));
}

// Sign-out ends the session a Bearer value names and frees the code bound to
// it; any other value ends nothing, and a store that cannot free the code
// does not keep the session alive.
TEST_P(SignIn, SignOutEndsTheNamedSessionAndFreesItsCode) {
  const std::string staff = state.auth->create_staff_session("u-1", "Kim", "teacher", false).token;
  const std::optional<std::string> ends_nothing[] = {
      std::nullopt, "", "Bearer", "Bearer   ", "Basic " + staff, "bearer " + staff, "Bearer qz_gone", staff,
  };
  for (const auto& value : ends_nothing) {
    sync(sign_out(state, value));
    EXPECT_TRUE(session_live(staff)) << value.value_or("(none)");
  }
  sync(sign_out(state, "Bearer  " + staff + "\t"));
  EXPECT_FALSE(session_live(staff));

  const std::string teacher = add_account("Kim", {"teacher"});
  sync(db->create_group("g-1", "7b", teacher, "2024-01-01T00:00:00Z"));
  sync(db->create_invite_code("INDI0001", "g-1", teacher, "2024-01-01T00:00:00Z", std::nullopt, std::nullopt,
                              "individual", ""));
  auto pupil = [&](const char* nickname) {
    std::string token = state.auth->create_student_session(nickname, "c", "g-1", "INDI0001");
    const std::string bound = sync(db->get_invite_code("INDI0001"))->active_token;
    EXPECT_TRUE(sync(db->bind_individual_session("INDI0001", bound, auth::service::token_digest(token), nickname, "c")));
    return token;
  };
  const std::string mia = pupil("Mia");
  sync(sign_out(state, "Bearer " + mia));
  EXPECT_FALSE(session_live(mia));
  EXPECT_EQ(sync(db->get_invite_code("INDI0001"))->active_token, "");

  const std::string ben = pupil("Ben");
  LogCapture logs("info");
  state.db = closed();
  sync(sign_out(state, "Bearer " + ben));
  state.db = db;
  EXPECT_FALSE(session_live(ben));
  EXPECT_EQ(sync(db->get_invite_code("INDI0001"))->active_token, auth::service::token_digest(ben));
  EXPECT_EQ(logs.matching("WARN kompasswerft::api::auth: invite code not freed at logout").size(), 1u);
}

}  // namespace
}  // namespace kw::test::domain_sign_in
