/*
 * Drives the JSON syntax checker over tables of good and bad texts and compares its verdicts word
 * for word, positions included. Each check reduces an outcome to one string through
 * syntax_message, so accepted and refused texts share the same comparison. The later tests move a
 * stop byte through a growing string and probe the nesting limit, and they also call read and
 * write, so the scanner is exercised beyond the bare check.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"

namespace kw::test {
using namespace kw::json;
namespace {

// Only SyntaxError is turned into text. An exception of another type passes through and fails the
// calling test instead of looking like a refusal.
std::string syntax_message(std::string_view text) {
  try {
    detail::check_syntax(text);
  } catch (const SyntaxError& e) {
    return e.message();
  }
  return "accepted";
}

TEST(JsonSyntax, RefusesMalformedTextWithPosition) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Columns are counted in bytes from 1, and a newline starts a new line. Input that ends early is
  // reported at its last byte, so `{"a"` gives column 4 and empty text gives column 0. A wrong
  // byte is reported at its own place: the 1 in `{"a" 1}` is column 6. Invalid UTF-8 in a string
  // is reported at the closing quote, which is why a bad byte at column 3 gives column 4.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"{\"k\xc3\":1}", "invalid unicode code point at line 1 column 5"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[\n1,\n\n2 3]", "expected `,` or `]` at line 4 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(syntax_message(c.text), c.message) << c.text;
}

TEST(JsonSyntax, AcceptsEdgeValues) {
  // Numbers are refused for overflow but not for underflow: 1e-400 passes here while 1e400 fails
  // above. An integer one past the 64-bit unsigned maximum passes as well, and a leading surrogate
  // passes when its trailing half follows.
  const char* accepted[] = {
      "0",   "-0",   "-0.0e-0", "1e-400", "1.7976931348623157e308", "18446744073709551616", "\"\\ud83d\\ude00\"",
      "\"\xf0\x9f\x98\x80\"", " \t\r\n{ \"a\" : [ ] , \"b\" : { } } \n", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "[null,true,false]",
  };
  for (const char* text : accepted) EXPECT_EQ(syntax_message(text), "accepted") << text;
}

// The string scanner reads eight bytes at a time: every stop byte must be
// found wherever it falls.
TEST(JsonSyntax, StringScanningFindsEveryStopByte) {
  // Twenty lengths put the stop byte at every offset of an eight-byte block, over two whole blocks
  // and into a third.
  for (std::size_t k = 0; k < 20; ++k) {
    const std::string pad(k, 'a');
    // The opening quote is column 1 and the padding fills columns 2 to k + 1, so the stop byte is
    // at k + 2. With k = 3 that is column 5.
    const std::string col = std::to_string(k + 2);
    EXPECT_EQ(syntax_message("\"" + pad + "\x01\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col);
    EXPECT_EQ(syntax_message("\"" + pad + "\xc3\""), "invalid unicode code point at line 1 column " +
                                                        std::to_string(k + 3));
    // The second quote closes the string at k + 2, so whatever follows at k + 3 is trailing, be it
    // padding or, for k = 0, the third quote.
    EXPECT_EQ(syntax_message("\"" + pad + "\"" + pad + "\""), "trailing characters at line 1 column " +
                                                             std::to_string(k + 3));
    // The quote, backslash and newline need escapes, while 0x7f and the two-byte character do not.
    // Reading back what was written must restore them all, with padding on both sides shifting
    // their offsets.
    const std::string text = pad + "\"\\\x7f\xc3\xa4" + pad + "\n";
    EXPECT_EQ(read<std::string>(write(text)), text);
    EXPECT_EQ(read<std::string>("\"" + pad + "\\\"" + pad + "\""), pad + "\"" + pad);
  }
}

TEST(JsonSyntax, NestingLimitIsIterativeAndCountsBothKinds) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_EQ(syntax_message(nested(127, '[', ']')), "accepted");
  EXPECT_EQ(syntax_message(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");

  std::string mixed;
  // Even steps open an object and odd ones an array, giving 64 objects and 63 arrays. The text
  // ends after a key's colon, so the next bracket stands where a value is allowed and is refused
  // for depth alone, as the 128th level.
  for (int i = 0; i < 127; ++i) mixed += i % 2 ? "[" : "{\"k\":";
  EXPECT_EQ(syntax_message(mixed + "["), "recursion limit exceeded at line 1 column " +
                                              std::to_string(mixed.size() + 1));

  // A mebibyte of brackets is refused without deep recursion.
  EXPECT_EQ(syntax_message(std::string(1 << 20, '[')), "recursion limit exceeded at line 1 column 128");
  // A read into a JSON value is bound by the same limit and reports it with the same exception
  // type.
  EXPECT_THROW(read<nlohmann::json>(std::string(1 << 20, '[')), SyntaxError);
}

}  // namespace
}  // namespace kw::test
