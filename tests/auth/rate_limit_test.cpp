#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "auth/rate_limit.hpp"

namespace kw::auth::rate_limit {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

int passes(const std::function<bool()>& check, int attempts) {
  int n = 0;
  for (int i = 0; i < attempts; ++i) n += check() ? 1 : 0;
  return n;
}

class RateLimitTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  RateLimiter limiter_{clock_.fn()};
};

TEST_F(RateLimitTest, SlidingWindowCountsOnlyRequestsLetThrough) {
  EXPECT_EQ(passes([&] { return limiter_.allow("k", 3, 10); }, 3), 3);
  clock_.advance(5s);
  EXPECT_EQ(passes([&] { return limiter_.allow("k", 3, 10); }, 5), 0);  // refusals are not counted
  clock_.advance(5s - 1ns);
  EXPECT_FALSE(limiter_.allow("k", 3, 10));
  clock_.advance(1ns);  // the first three are exactly one window old now
  EXPECT_EQ(passes([&] { return limiter_.allow("k", 3, 10); }, 4), 3);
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

TEST(RateLimitKeys, NamesAndCodesAreNormalised) {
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
  // The address counted that last attempt even though the code refused it.
  EXPECT_EQ(passes([&] { return limiter_.allow_redeem("10.0.0.9", "OTHER"); }, 90), 89);
}

TEST_F(RateLimitTest, SessionChecksRefuseBlankTokensAndUseTheirOwnWindows) {
  EXPECT_FALSE(limiter_.allow_join_ticket(""));
  EXPECT_FALSE(limiter_.allow_advise("   "));
  EXPECT_EQ(limiter_.key_count(), 0u);

  EXPECT_EQ(passes([&] { return limiter_.allow_join_ticket("qz_1"); }, 31), 30);
  clock_.advance(60s);
  EXPECT_TRUE(limiter_.allow_join_ticket(" qz_1 "));

  struct Case {
    std::function<bool(std::string_view)> check;
    int limit;
  };
  const Case cases[] = {
      {[&](std::string_view t) { return limiter_.allow_advise(t); }, 40},
      {[&](std::string_view t) { return limiter_.allow_matching(t); }, 40},
      {[&](std::string_view t) { return limiter_.allow_progress_submit(t); }, 20},
      {[&](std::string_view t) { return limiter_.allow_assessment_score(t); }, 20},
      {[&](std::string_view t) { return limiter_.allow_booth_media_upload(t); }, 30},
      {[&](std::string_view t) { return limiter_.allow_career_world_upload(t); }, 10},
      {[&](std::string_view t) { return limiter_.allow_career_world_download(t); }, 20},
  };
  for (const auto& c : cases) EXPECT_EQ(passes([&] { return c.check("qz_2"); }, c.limit + 5), c.limit);
  clock_.advance(900s - 1ns);
  for (const auto& c : cases) EXPECT_FALSE(c.check("qz_2"));
  clock_.advance(1ns);
  for (const auto& c : cases) EXPECT_TRUE(c.check("qz_2"));
}

TEST(RateLimitCapacity, ShortWindowsNeverEraseLongerCounts) {
  FakeClock clock;
  RateLimiter limiter(clock.fn(), 3);
  EXPECT_EQ(passes([&] { return limiter.allow_login(std::nullopt, "bob"); }, 10), 10);
  EXPECT_TRUE(limiter.allow_join_ticket("qz_a"));
  EXPECT_TRUE(limiter.allow_join_ticket("qz_b"));
  clock.advance(61s);
  // The ticket keys have left their 60-second window and make room...
  EXPECT_TRUE(limiter.allow_join_ticket("qz_c"));
  // ...but the name's 15-minute budget is still spent.
  EXPECT_FALSE(limiter.allow_login(std::nullopt, "bob"));
}

TEST(RateLimitCapacity, FullTableKeepsHeldBackKeysAndAdmitsNewOnes) {
  FakeClock clock;
  RateLimiter limiter(clock.fn(), 2);
  EXPECT_EQ(passes([&] { return limiter.allow("held", 3, 900); }, 4), 3);  // at its limit
  clock.advance(1s);
  EXPECT_TRUE(limiter.allow("b", 3, 900));
  // A newcomer is never refused for want of room; it takes the place of "b",
  // and the key that is held back stays held back.
  EXPECT_TRUE(limiter.allow("new", 3, 900));
  EXPECT_EQ(limiter.key_count(), 2u);
  EXPECT_FALSE(limiter.allow("held", 3, 900));
  // A flood of fresh keys only displaces its own earlier keys.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(limiter.allow("flood-" + std::to_string(i), 3, 900));
  EXPECT_FALSE(limiter.allow("held", 3, 900));
}

// A key at its limit is never given up for a newcomer: while a full table
// holds only keys held back, new keys are refused (and counted nowhere),
// until the oldest count of one of them leaves its window.
TEST(RateLimitCapacity, HeldBackKeysAreNeverGivenUp) {
  FakeClock clock;
  RateLimiter limiter(clock.fn(), 2);
  EXPECT_TRUE(limiter.allow("early", 1, 900));
  clock.advance(10s);
  EXPECT_TRUE(limiter.allow("late", 1, 900));
  EXPECT_FALSE(limiter.allow("new", 1, 900));
  EXPECT_FALSE(limiter.allow("early", 1, 900));
  EXPECT_FALSE(limiter.allow("late", 1, 900));
  clock.advance(890s);  // "early" has left its window
  EXPECT_TRUE(limiter.allow("new", 1, 900));
  EXPECT_FALSE(limiter.allow("late", 1, 900));
  EXPECT_EQ(limiter.key_count(), 2u);
}

// The emptying attack on sign-in: fresh forwarded addresses for a name that
// is held back used to be counted (and answered without hashing) until they
// filled the table and pushed the name's counts out.
TEST(RateLimitCapacity, RefusedSignInsFillNothingAndCannotFreeAHeldName) {
  FakeClock clock;
  RateLimiter limiter(clock.fn(), 40);
  EXPECT_EQ(passes([&] { return limiter.allow_login("10.0.0.1", "admin"); }, 12), 10);
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(limiter.allow_login("10.1.0." + std::to_string(i), "admin"));
  EXPECT_EQ(limiter.key_count(), 2u) << "a refused request counts under none of its keys";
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

}  // namespace
}  // namespace kw::auth::rate_limit
