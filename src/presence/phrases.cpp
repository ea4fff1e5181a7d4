/*
 * Looks a phrase id up by linear search through a fixed list, comparing whole strings: "wow"
 * passes, "Wow" and "wow " do not.
 */
#include "presence/phrases.hpp"

#include <algorithm>
#include <array>

namespace kw::presence::phrases {

namespace {
constexpr std::array<std::string_view, 6> kPhrases{"hallo", "hilfe", "wow", "tschuess", "gut_gemacht", "komme_gleich"};
}  // namespace

bool is_allowed_phrase(std::string_view phrase_id) noexcept {
  return std::find(kPhrases.begin(), kPhrases.end(), phrase_id) != kPhrases.end();
}

}  // namespace kw::presence::phrases
