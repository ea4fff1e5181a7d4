// The career-world slug rule and the upload time stamp.
#include "domain/career_worlds.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace kw::domain::career_worlds {
namespace {

TEST(CareerWorldSlug, Rule) {
  struct Case {
    std::string slug;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},      {"123", true},     {"a--b", true},  {"welt-", true},   {"werkstatt-2", true},
      {"", false},      {"-a", false},     {"Welt", false}, {"a_b", false},    {"b\u00e4r", false},
      {"a.b", false},   {"a b", false},    {" a", false},   {"a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_slug(c.slug), c.valid) << c.slug;
}

// RFC 3339 in UTC: seconds, a fraction of 3, 6 or 9 digits only when it is
// not zero and not shorter, then "+00:00".
TEST(CareerWorldTime, Rfc3339WithTheFewestFractionDigits) {
  for (int i = 0; i < 200; ++i) {
    const std::string t = rfc3339_now();
    SCOPED_TRACE(t);
    ASSERT_GE(t.size(), 25u);
    const std::string digits = "0123456789";
    for (std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
      EXPECT_NE(digits.find(t[at]), std::string::npos);
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[13], ':');
    EXPECT_TRUE(t.ends_with("+00:00"));
    const std::string fraction = t.substr(19, t.size() - 19 - 6);
    if (fraction.empty()) continue;
    ASSERT_EQ(fraction[0], '.');
    const std::size_t n = fraction.size() - 1;
    EXPECT_TRUE(n == 3 || n == 6 || n == 9);
    // A shorter form would have held it: the last group of three is not all zeros.
    EXPECT_NE(fraction.substr(fraction.size() - 3), "000");
  }
}

}  // namespace
}  // namespace kw::domain::career_worlds
