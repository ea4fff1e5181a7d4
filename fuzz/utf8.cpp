// The UTF-8 decoder every reader of outside text goes through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace utf8 = kw::util::utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string repaired = utf8::repair(text);
  // The repair is well-formed, leaves well-formed text alone and is stable.
  if (!utf8::is_valid(repaired)) __builtin_trap();
  if (utf8::is_valid(text) != (repaired == text)) __builtin_trap();
  if (utf8::repair(repaired) != repaired) __builtin_trap();
  // Decoding and encoding again gives the repair; every count agrees.
  const std::u32string values = utf8::decode_all(text);
  std::string again;
  for (char32_t v : values) utf8::append(again, v);
  if (again != repaired) __builtin_trap();
  if (utf8::length(text) != values.size() || utf8::length(repaired) != values.size()) __builtin_trap();
  if (utf8::prefix(text, values.size()) != text) __builtin_trap();
  std::size_t steps = 0;
  for (std::size_t i = 0; i < text.size(); ++steps) {
    const std::size_t before = i;
    utf8::next(text, i);
    if (i <= before || i > text.size()) __builtin_trap();
    if (utf8::prefix(text, steps + 1).size() != i) __builtin_trap();
  }
  if (steps != values.size()) __builtin_trap();
  return 0;
}
