#pragma once
// ECMA-262 regular expressions ("pattern", "patternProperties") on top of
// Boost.Regex with ICU. The pattern is parsed here by the ECMA-262 grammar
// (Unicode mode: it matches code points) and rewritten into an equivalent
// Boost expression in which every character class is spelt out, so that
// \d, \w, \s, \b and "." keep their ECMA-262 (ASCII) meaning and "^"/"$"
// anchor at the ends of the text only. Boost's matcher does not recurse and
// gives up on catastrophic backtracking instead of running on.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kw::schema::detail {

class Regex {
 public:
  enum class Match { yes, no, too_complex };

  // Throws std::invalid_argument with a reason when `pattern` is not a
  // regular expression this implementation accepts.
  static std::shared_ptr<const Regex> compile(std::string_view pattern);

  // Unanchored search, as "pattern" requires.
  Match search(std::string_view text) const;

  const std::string& source() const noexcept { return source_; }
  const std::string& translated() const noexcept { return translated_; }

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

 private:
  struct Impl;
  Regex(std::string source, std::string translated, std::unique_ptr<Impl> impl);
  std::string source_;
  std::string translated_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kw::schema::detail
