/*
 * Checks hex digits read one at a time and bytes written as pairs of digits.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/hex.hpp"

namespace kw::test {
using namespace kw::util::hex;
namespace {

TEST(Hex, ReadsDigitsOfEitherCaseOnly) {
  const std::pair<char32_t, int> cases[] = {
      {U'0', 0},  {U'9', 9},  {U'a', 10}, {U'f', 15}, {U'A', 10}, {U'F', 15},
      {U'g', -1}, {U'G', -1}, {U'/', -1}, {U':', -1}, {U'@', -1}, {U'`', -1},
      {U' ', -1}, {U'\0', -1}, {U'\uFF10', -1},  // a fullwidth digit is no digit
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(digit(c), value) << static_cast<unsigned>(c);
  EXPECT_EQ(digit('\xB0'), -1);  // a byte above 0x7F, whatever char's signedness
}

TEST(Hex, WritesTwoDigitsPerByte) {
  // The explicit length 5 is needed because the literal starts with a NUL, which would end the
  // view at once.
  EXPECT_EQ(encode(std::string_view("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
  EXPECT_EQ(encode(std::string_view()), "");
  // append keeps what the string already holds; true selects upper-case digits.
  std::string out = "%";
  append(out, 0xe4, true);
  EXPECT_EQ(out, "%E4");
}

}  // namespace
}  // namespace kw::test
