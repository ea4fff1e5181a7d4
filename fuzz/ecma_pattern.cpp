// The ECMA-262 pattern translator: the first line is the pattern, the rest
// the text it is searched in.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "schema/regex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string_view pattern = input.substr(0, newline);
  std::string_view text = newline == std::string_view::npos ? std::string_view("Ärztin 42 _x") : input.substr(newline + 1);
  try {
    auto regex = kw::schema::detail::Regex::compile(pattern);
    (void)regex->search(text);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
