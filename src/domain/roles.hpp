#pragma once
// The role catalogue of staff accounts and the rule that picks an account's
// effective role from the roles it holds. Header-only apart from
// normalize_role, so the stores can apply the same rule.
#include <algorithm>
#include <string>
#include <string_view>

namespace kw::domain::roles {

inline constexpr std::string_view kStudent = "student";
inline constexpr std::string_view kTeacher = "teacher";
inline constexpr std::string_view kAdmin = "admin";

// The strongest role held: "admin", else "teacher", else "student" (also for
// no roles). Slugs compare byte for byte; unknown slugs count for nothing.
template <class Slugs>
std::string_view pick_effective_role(const Slugs& slugs) noexcept {
  auto holds = [&](std::string_view role) {
    return std::any_of(std::begin(slugs), std::end(slugs),
                       [&](const auto& s) { return std::string_view(s) == role; });
  };
  if (holds(kAdmin)) return kAdmin;
  if (holds(kTeacher)) return kTeacher;
  return kStudent;
}

// Trimmed of Unicode white space and ASCII-lower-cased, as the role of a
// request is compared.
std::string normalize_role(std::string_view text);

}  // namespace kw::domain::roles
