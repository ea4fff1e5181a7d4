/*
 * Pins how one role is picked from a list of slugs, with admin above teacher above student, and
 * how a role string is normalized.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/roles.hpp"

namespace kw::test::domain_roles {
using namespace kw::domain;
using namespace kw::domain::roles;
namespace {

TEST(EffectiveRole, StrongestExactSlugWins) {
  struct Case {
    std::vector<std::string> slugs;
    std::string_view role;
  };
  // Picking does not normalize: "Admin" and "admin " count as unknown, and a list without a known
  // slug falls back to student.
  const Case cases[] = {
      {{}, "student"},
      {{"student"}, "student"},
      {{"teacher", "admin"}, "admin"},
      {{"student", "teacher"}, "teacher"},
      {{"Admin"}, "student"},
      {{"admin "}, "student"},
      {{"boss", "teacher"}, "teacher"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_effective_role(c.slugs), c.role) << ::testing::PrintToString(c.slugs);
}

TEST(EffectiveRole, RequestRolesAreTrimmedAndAsciiLowerCased) {
  EXPECT_EQ(normalize_role("  Teacher\t"), "teacher");
  EXPECT_EQ(normalize_role("ADMIN"), "admin");
  EXPECT_EQ(normalize_role("\u00c4DMIN"), "\u00c4dmin");
}

}  // namespace
}  // namespace kw::test::domain_roles
