// The profession slug rule; the upsert's rules are shown through the API.
#include "domain/professions.hpp"

#include <gtest/gtest.h>

namespace kw::test::domain_professions {
using namespace kw::domain;
using namespace kw::domain::professions;
namespace {

TEST(ProfessionSlug, Rule) {
  struct Case {
    std::string slug;
    bool valid;
  };
  // The last row passes an explicit length of 3, since a plain literal would end at its zero byte
  // and arrive as the valid slug "a". The "a\n" row catches a rule whose end anchor also matches
  // before a final newline.
  const Case cases[] = {
      {"a", true},       {"123", true},      {"tischler-in", true}, {"kfz-mechatroniker-2", true},
      {"", false},       {"-a", false},      {"a-", false},         {"a--b", false},
      {"Maler", false},  {"a_b", false},     {"b\u00e4r", false},   {"a b", false},
      {" a", false},     {"a\n", false},     {"-", false},          {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_slug(c.slug), c.valid) << c.slug;
}

}  // namespace
}  // namespace kw::test::domain_professions
