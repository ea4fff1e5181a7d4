#pragma once
// The bytes slugs are made of: lower-case ASCII letters, digits and the
// hyphen. Each kind of slug adds its own rule on where a hyphen may stand.
#include <string_view>

namespace kw::util {

constexpr bool is_lower_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

constexpr bool is_slug_byte(char c) noexcept { return is_lower_alnum(c) || c == '-'; }

// True when every byte is a slug byte; the empty text passes.
constexpr bool only_slug_bytes(std::string_view s) noexcept {
  for (char c : s)
    if (!is_slug_byte(c)) return false;
  return true;
}

// Kebab-case: slug bytes, not empty, a hyphen only between two other bytes.
constexpr bool is_kebab_case(std::string_view s) noexcept {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  return only_slug_bytes(s) && s.find("--") == std::string_view::npos;
}

}  // namespace kw::util
