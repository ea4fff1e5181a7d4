#include <gtest/gtest.h>

#include "auth/rate_limit.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace kw::test {
using namespace kw::auth;
using namespace kw::auth::rate_limit;
namespace {

using namespace std::chrono_literals;

int passes(const std::function<Verdict()>& check, int attempts) {
  int n = 0;
  for (int i = 0; i < attempts; ++i) n += check() ? 1 : 0;
  return n;
}

constexpr const char* kClient = "192.0.2.1";

class RateLimitTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  RateLimiter limiter_{clock_.fn()};
};

TEST(KeyTable, SlidingWindowCountsOnlyRequestsLetThrough) {
  FakeClock clock;
  KeyTable table(clock.fn(), kDefaultMaxKeys);
  EXPECT_EQ(passes([&] { return table.allow(kClient, "k", 3, 10); }, 3), 3);
  clock.advance(5s);
  EXPECT_EQ(passes([&] { return table.allow(kClient, "k", 3, 10); }, 5), 0);  // refusals are not counted
  clock.advance(5s - 1ns);
  EXPECT_FALSE(table.allow(kClient, "k", 3, 10));
  clock.advance(1ns);  // the first three are exactly one window old now
  EXPECT_EQ(passes([&] { return table.allow(kClient, "k", 3, 10); }, 4), 3);
}

TEST_F(RateLimitTest, LoginIsLimitedPerAddressAndPerName) {
  // Eleventh attempt from one address, whatever the names.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter_.allow_login("10.0.0.1", "user" + std::to_string(i)));
  EXPECT_FALSE(limiter_.allow_login("10.0.0.1", "fresh"));
  // That refusal did not count under "fresh": another address gets all ten.
  EXPECT_EQ(passes([&] { return limiter_.allow_login("10.0.0.2", "fresh"); }, 11), 10);

  // Eleventh attempt for one name, whatever the addresses; case and spaces do not matter.
  const char* spellings[] = {"Bob", " bob", "BOB ", "\tbOb"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter_.allow_login("192.168.0." + std::to_string(i), spellings[i % 4]));
  }
  EXPECT_FALSE(limiter_.allow_login("192.168.1.1", "bob"));
  EXPECT_FALSE(limiter_.allow_login(std::nullopt, "bob"));  // without an address only the name counts

  clock_.advance(900s);
  EXPECT_TRUE(limiter_.allow_login("10.0.0.1", "bob"));
}

TEST(RateLimitKeys, NamesAndCodesAreNormalized) {
  struct Case {
    std::string input, name_part, code_part;
  };
  const Case cases[] = {
      {" Bob ", "bob", "BOB"},
      {"", "-", "-"},
      {" \t\n", "-", "-"},
      {"ÄRGER", "ärger", "ÄRGER"},  // full Unicode lower case for names, ASCII upper case for codes
      {" ab cd ", "ab cd", "AB CD"},
      {"İ", "i\u0307", "İ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(login_name_part(c.input), c.name_part) << c.input;
    EXPECT_EQ(redeem_code_part(c.input), c.code_part) << c.input;
  }
}

TEST_F(RateLimitTest, RedeemIsLimitedPerAddressAndPerCode) {
  EXPECT_EQ(passes([&] { return limiter_.allow_redeem(std::nullopt, " abcd2345 "); }, 91), 90);
  EXPECT_FALSE(limiter_.allow_redeem("10.0.0.9", "ABCD2345"));
  // The code refused that last attempt, so the address did not count it.
  EXPECT_EQ(passes([&] { return limiter_.allow_redeem("10.0.0.9", "OTHER"); }, 91), 90);
  // Ninety codes from one address, then any code is refused.
  for (int i = 0; i < 90; ++i) EXPECT_TRUE(limiter_.allow_redeem("10.0.0.10", "C" + std::to_string(i)));
  EXPECT_FALSE(limiter_.allow_redeem("10.0.0.10", "FRESH"));
  EXPECT_TRUE(limiter_.allow_redeem("10.0.0.11", "FRESH")) << "the refused attempt did not count under the code";
}

TEST_F(RateLimitTest, SessionChecksRefuseBlankTokensAndUseTheirOwnWindows) {
  EXPECT_FALSE(limiter_.allow_join_ticket(kClient, ""));
  EXPECT_FALSE(limiter_.allow_advise(kClient, "   "));
  EXPECT_EQ(limiter_.key_count(Family::JoinTicket), 0u);
  EXPECT_EQ(limiter_.key_count(Family::Advise), 0u);

  EXPECT_EQ(passes([&] { return limiter_.allow_join_ticket(kClient, "qz_1"); }, 31), 30);
  clock_.advance(60s);
  EXPECT_TRUE(limiter_.allow_join_ticket(kClient, " qz_1 "));

  struct Case {
    std::function<Verdict(std::string_view)> check;
    int limit;
  };
  const Case cases[] = {
      {[&](std::string_view t) { return limiter_.allow_advise(kClient, t); }, 40},
      {[&](std::string_view t) { return limiter_.allow_matching(kClient, t); }, 40},
      {[&](std::string_view t) { return limiter_.allow_progress_submit(kClient, t); }, 20},
      {[&](std::string_view t) { return limiter_.allow_assessment_score(kClient, t); }, 20},
      {[&](std::string_view t) { return limiter_.allow_booth_media_upload(kClient, t); }, 30},
      {[&](std::string_view t) { return limiter_.allow_career_world_upload(kClient, t); }, 10},
      {[&](std::string_view t) { return limiter_.allow_career_world_download(kClient, t); }, 20},
  };
  for (const auto& c : cases) EXPECT_EQ(passes([&] { return c.check("qz_2"); }, c.limit + 5), c.limit);
  clock_.advance(900s - 1ns);
  for (const auto& c : cases) EXPECT_FALSE(c.check("qz_2"));
  clock_.advance(1ns);
  for (const auto& c : cases) EXPECT_TRUE(c.check("qz_2"));
}

TEST(RateLimitCapacity, ShortWindowsNeverEraseLongerCounts) {
  FakeClock clock;
  KeyTable table(clock.fn(), 3);
  EXPECT_EQ(passes([&] { return table.allow(kClient, "login:user:bob", 10, 900); }, 10), 10);
  EXPECT_TRUE(table.allow(kClient, "ticket:a", 30, 60));
  EXPECT_TRUE(table.allow(kClient, "ticket:b", 30, 60));
  clock.advance(61s);
  // The short keys have left their 60-second window and make room...
  EXPECT_TRUE(table.allow(kClient, "ticket:c", 30, 60));
  // ...but the name's 15-minute budget is still spent.
  EXPECT_FALSE(table.allow(kClient, "login:user:bob", 10, 900));
}

TEST(RateLimitCapacity, FullTableKeepsHeldBackKeysAndAdmitsNewOnes) {
  FakeClock clock;
  KeyTable table(clock.fn(), 2);
  EXPECT_EQ(passes([&] { return table.allow(kClient, "held", 3, 900); }, 4), 3);  // at its limit
  clock.advance(1s);
  EXPECT_TRUE(table.allow(kClient, "b", 3, 900));
  // A newcomer is never refused for want of room; it takes the place of "b",
  // and the key that is held back stays held back.
  EXPECT_TRUE(table.allow(kClient, "new", 3, 900));
  EXPECT_EQ(table.key_count(), 2u);
  EXPECT_FALSE(table.allow(kClient, "held", 3, 900));
  // A flood of fresh keys only displaces its own earlier keys.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(table.allow("198.51.100.1", "flood-" + std::to_string(i), 3, 900));
  EXPECT_FALSE(table.allow(kClient, "held", 3, 900));
}

// A held key is never given up for a newcomer: while a full table holds
// only held keys, new keys are refused (and counted nowhere), until the
// oldest count of one of them leaves its window.
TEST(RateLimitCapacity, HeldBackKeysAreNeverGivenUp) {
  FakeClock clock;
  KeyTable table(clock.fn(), 2);
  EXPECT_TRUE(table.allow("192.0.2.1", "early", 1, 900));
  clock.advance(10s);
  EXPECT_TRUE(table.allow("192.0.2.2", "late", 1, 900));
  EXPECT_FALSE(table.allow("192.0.2.3", "new", 1, 900));
  EXPECT_FALSE(table.allow("192.0.2.3", "early", 1, 900));
  EXPECT_FALSE(table.allow("192.0.2.3", "late", 1, 900));
  clock.advance(890s);  // "early" has left its window
  EXPECT_TRUE(table.allow("192.0.2.3", "new", 1, 900));
  EXPECT_FALSE(table.allow("192.0.2.3", "late", 1, 900));
  EXPECT_EQ(table.key_count(), 2u);
}

// A key at its limit is never given up, so the keys at their limit are
// bounded where they come from: per client, and per network (IPv4 /24, IPv6
// /48). Past the bound, the request that would bring one more key to its
// limit is refused and counted nowhere.
TEST(RateLimitCapacity, ClientsAndNetworksBringFewKeysToTheirLimit) {
  FakeClock clock;
  KeyTable table(clock.fn(), 10);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(table.allow("203.0.113.66", "k" + std::to_string(i), 1, 900).allowed, i < 4) << i;
    clock.advance(1ms);
  }
  EXPECT_EQ(table.key_count(), 4u);
  EXPECT_TRUE(table.allow("203.0.113.66", "below", 2, 900)) << "a key below its limit still counts";
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(table.allow("192.0." + std::to_string(i) + ".1", "newcomer" + std::to_string(i), 3, 900)) << i;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(table.allow("192.0.2.200", "k" + std::to_string(i), 1, 900)) << i;

  struct Case {
    std::string crowd;  // a client of the network, with {} for its number
    std::string other;  // a client of another network
  };
  const Case cases[] = {
      {"10.20.30.{}", "10.20.31.1"},
      {"2001:db8:7:{}::/64", "2001:db8:8::/64"},
  };
  for (const auto& c : cases) {
    KeyTable net(clock.fn(), 100);
    auto client = [&](int i) {
      std::string s = c.crowd;
      return s.replace(s.find("{}"), 2, std::to_string(i));
    };
    int allowed = 0;
    for (int i = 0; i < 60; ++i) allowed += net.allow(client(i), "key" + std::to_string(i), 1, 900) ? 1 : 0;
    EXPECT_EQ(allowed, static_cast<int>(kHeldPerNetwork)) << c.crowd;
    EXPECT_TRUE(net.allow(c.other, "key59", 1, 900)) << c.crowd;
  }

  // Only clients of many networks, each at its bound, fill a table with held
  // keys; then a newcomer is refused.
  KeyTable full(clock.fn(), 20);
  for (int n = 0; n < 5; ++n)
    for (int k = 0; k < 4; ++k)
      EXPECT_TRUE(full.allow("198.51." + std::to_string(n) + ".1", "c" + std::to_string(n) + "-" + std::to_string(k),
                             1, 900));
  EXPECT_FALSE(full.allow("192.0.2.1", "newcomer", 1, 900));
}

// A client that already held two keys used to bring a guessed name to its
// limit unheld, and a flood of fresh names from fresh addresses then pushed
// the name out: ten more guesses passed.
TEST(RateLimitCapacity, ANameAtItsLimitStaysWhoeverBroughtItThere) {
  FakeClock clock;
  RateLimiter limiter(clock.fn(), 60);
  const std::string attacker = "10.0.0.1";
  auto helper = [](int i) { return "10.0.1." + std::to_string(i); };
  for (const char* name : {"wegwerf1", "wegwerf2", "admin"}) {
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(limiter.allow_login(helper(i), name)) << name;
    ASSERT_TRUE(limiter.allow_login(attacker, name)) << name;  // its tenth guess
  }
  for (int i = 0; i < 10000; ++i)
    limiter.allow_login("10." + std::to_string(2 + i / 256) + "." + std::to_string(i % 256) + ".9",
                        "frisch" + std::to_string(i));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(limiter.allow_login("172.16." + std::to_string(i) + ".1", "admin")) << i;
  clock.advance(900s);
  EXPECT_TRUE(limiter.allow_login("172.16.0.1", "admin"));
}

// Two hundred addresses of one /24, each spending its redeem budget on a code
// of its own, used to fill the redeem table with held keys, so that a pupil
// of another network got 429. Held keys are never given up for that: the
// crowded network's keys past its bound stay below their limit, and those
// are what newcomers displace. A name the crowded network brought to its
// limit stays there all the same.
TEST(RateLimitCapacity, ManyAddressesOfOneNetworkCannotLockOutAnother) {
  FakeClock clock;
  RateLimiter limiter(clock.fn(), 200);
  auto crowd = [](int i) { return "10.20.30." + std::to_string(i); };
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(limiter.allow_login(crowd(i), "admin"));
  ASSERT_TRUE(limiter.allow_login(crowd(9), "admin"));
  for (int a = 0; a < 200; ++a) {
    for (int i = 0; i < 91; ++i) limiter.allow_redeem(crowd(a), "CODE" + std::to_string(a));
    for (int i = 0; i < 10; ++i) limiter.allow_login(crowd(a), "n" + std::to_string(a) + "-" + std::to_string(i));
  }
  for (int p = 0; p < 30; ++p)
    EXPECT_TRUE(limiter.allow_redeem("192.0.2." + std::to_string(p), "KLASSE7B")) << "pupil " << p;
  EXPECT_TRUE(limiter.allow_login("192.0.2.40", "chefin"));
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(limiter.allow_login("172.17." + std::to_string(i / 200) + "." + std::to_string(i % 200),
                                    "frisch" + std::to_string(i)));
  EXPECT_FALSE(limiter.allow_login("198.18.0.1", "admin"));
}

// Requests that bring two new keys each used to take one place and fill
// two, so the table grew past its bound with every such request.
TEST(RateLimitCapacity, TwoNewKeysAtATimeNeverOutgrowTheBound) {
  FakeClock clock;
  RateLimiter limiter(clock.fn(), 10);
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(limiter.allow_login("10.3.0." + std::to_string(i), "name" + std::to_string(i))) << i;
    EXPECT_TRUE(limiter.allow_redeem("10.3.0." + std::to_string(i), "CODE" + std::to_string(i))) << i;
  }
  EXPECT_EQ(limiter.key_count(Family::Login), 10u);
  EXPECT_EQ(limiter.key_count(Family::Redeem), 10u);
}

// A flood that fills one family's table leaves every other family alone.
TEST(RateLimitCapacity, EachFamilyHasATableOfItsOwn) {
  FakeClock clock;
  RateLimiter limiter(clock.fn(), 20);
  // Ten networks each spend their redeem budget: the redeem table is full of held keys.
  for (int c = 0; c < 10; ++c) {
    const std::string address = "198.51." + std::to_string(c) + ".1";
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(limiter.allow_redeem(address, "CODE" + std::to_string(c)));
  }
  EXPECT_EQ(limiter.key_count(Family::Redeem), 20u);
  EXPECT_FALSE(limiter.allow_redeem("192.0.2.1", "NEWCODE")) << "a full table of held keys refuses newcomers";
  EXPECT_TRUE(limiter.allow_login("192.0.2.1", "chefin"));
  EXPECT_TRUE(limiter.allow_join_ticket("192.0.2.1", "qz_1"));
  EXPECT_TRUE(limiter.allow_assessment_score("192.0.2.1", "qz_1"));
  EXPECT_TRUE(limiter.allow_career_world_upload("192.0.2.1", "qz_1"));
}

// The emptying attack on sign-in: fresh forwarded addresses for a name that
// is held back used to be counted (and answered without hashing) until they
// filled the table and pushed the name's counts out.
TEST(RateLimitCapacity, RefusedSignInsFillNothingAndCannotFreeAHeldName) {
  FakeClock clock;
  RateLimiter limiter(clock.fn(), 40);
  EXPECT_EQ(passes([&] { return limiter.allow_login("10.0.0.1", "admin"); }, 12), 10);
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(limiter.allow_login("10.1.0." + std::to_string(i), "admin"));
  EXPECT_EQ(limiter.key_count(Family::Login), 2u) << "a refused request counts under none of its keys";
  // Addresses driven to their limit with names of their own fill the table
  // with held-back keys; the name stays held back all the same.
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 10; ++j)
      limiter.allow_login("10.2.0." + std::to_string(i), "n" + std::to_string(i) + "-" + std::to_string(j));
    EXPECT_FALSE(limiter.allow_login("10.9.9.9", "admin"));
  }
  clock.advance(900s);
  EXPECT_TRUE(limiter.allow_login("10.9.9.9", "admin"));
}

// Expired keys used to stay in memory until the next request of their
// family; the sweep frees them, each by its own window.
TEST(RateLimitSweep, FreesExpiredKeysWithoutARequestOfTheirFamily) {
  FakeClock clock;
  RateLimiter limiter(clock.fn(), 1000);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.allow_login("10.4.0." + std::to_string(i), "n" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.allow_login("10.5.0." + std::to_string(i), "admin"));
  ASSERT_TRUE(limiter.allow_join_ticket(kClient, "qz_1"));
  const std::size_t login_keys = limiter.key_count(Family::Login);
  EXPECT_EQ(login_keys, 211u);

  clock.advance(60s);
  EXPECT_EQ(limiter.sweep(), 1u);
  EXPECT_EQ(limiter.key_count(Family::JoinTicket), 0u);
  EXPECT_EQ(limiter.key_count(Family::Login), login_keys) << "their window is 15 minutes";
  EXPECT_FALSE(limiter.allow_login("10.6.0.1", "admin"));

  clock.advance(840s);
  EXPECT_EQ(limiter.key_count(Family::Login), login_keys) << "nothing frees them but a request or the sweep";
  EXPECT_EQ(limiter.sweep(), login_keys);
  EXPECT_EQ(limiter.key_count(Family::Login), 0u);
  EXPECT_TRUE(limiter.allow_login("10.6.0.1", "admin"));
}

// The first refusal of a key since its last count is written as it is; the
// others, and refusals for want of room, are summed up in at most one line
// per ten seconds that carries how many went unwritten.
TEST(RefusalLog, FirstRefusalOfAKeyThenOneSummaryPerInterval) {
  test::LogCapture logs("info");
  FakeClock clock;
  KeyTable table(clock.fn(), 2);
  auto check = [&](std::string_view key) {
    auto v = table.allow(kClient, key, 1, 900);
    log_refusal(v, "kompasswerft::api::auth", "redeem rejected", {log::str("reason", "rate limited")});
    return v;
  };
  auto written = [&] {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) out.push_back(test::without_time(line));
    logs.clear();
    return out;
  };
  const std::string first = R"(WARN kompasswerft::api::auth: redeem rejected reason="rate limited")";
  auto summary = [&](int n) { return first + " suppressed=" + std::to_string(n); };

  ASSERT_TRUE(check("a"));
  EXPECT_TRUE(written().empty()) << "a request let through writes nothing";
  EXPECT_EQ(check("a").log, Verdict::Log::First);
  EXPECT_EQ(check("a").log, Verdict::Log::Summary);
  EXPECT_EQ(written(), (std::vector<std::string>{first, summary(0)}));

  for (int i = 0; i < 5; ++i) EXPECT_FALSE(check("a"));
  clock.advance(9s);
  EXPECT_FALSE(check("a"));
  EXPECT_TRUE(written().empty());
  ASSERT_TRUE(check("b"));
  EXPECT_FALSE(check("b"));  // another key's first refusal is written within the interval
  EXPECT_EQ(written(), (std::vector<std::string>{first}));
  EXPECT_FALSE(check("c")) << "both keys are held, so there is no room";
  clock.advance(1s);
  auto v = check("c");
  EXPECT_EQ(v.log, Verdict::Log::Summary);
  EXPECT_EQ(v.suppressed, 7u);
  EXPECT_EQ(written(), (std::vector<std::string>{summary(7)}));

  // Once a key counts again, its next refusal is a first one again.
  clock.advance(900s);
  ASSERT_TRUE(check("a"));
  EXPECT_EQ(check("a").log, Verdict::Log::First);
}

}  // namespace
}  // namespace kw::test
