// The syntax check every JSON text passes before it is read. One loop with an
// explicit stack, so no input can make it recurse; messages and positions
// follow the reader's conventions (the "peek" position is one byte past the
// offending byte, the plain one is the offset reached).

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "json/base.hpp"
#include "util/utf8.hpp"
#include "util/hex.hpp"

namespace kw::json::detail {

namespace {

// Sizes in_object_ and caps the nesting: open() refuses the container that would be number 128, so
// at most 127 are open at once. Code that recurses over checked text, such as TextSource::build,
// relies on this bound too.
constexpr int kDepthLimit = 128;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A state machine over one cursor: each step consumes a piece of the text and returns what must
// come next. For "[1]" the steps are value (opens the array), value (the 1), after_value (the
// bracket), after_value (the end), done. Faults are thrown as SyntaxError, so a normal return from
// run() means that the whole text passed.
class Checker {
 public:
  // Keeps a view and pointers into the text, which must stay alive while the check runs.
  explicit Checker(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  void run() {
    Next next = Next::value;
    while (next != Next::done) {
      switch (next) {
        case Next::value: next = value(); break;
        case Next::key: next = key(); break;
        case Next::after_value: next = after_value(); break;
        case Next::done: break;
      }
    }
  }

 private:
  // What the cursor stands before, between the pieces of the loop.
  enum class Next { value, key, after_value, done };

  Next value() {
    ws();
    if (p_ == end_) peek_error("EOF while parsing a value");
    switch (*p_) {
      case 'n': ++p_; ident("ull"); return Next::after_value;
      case 't': ++p_; ident("rue"); return Next::after_value;
      case 'f': ++p_; ident("alse"); return Next::after_value;
      // number() wants the cursor past the sign but the start on it, hence p_ - 1.
      case '-': ++p_; number(p_ - 1); return Next::after_value;
      case '"': ++p_; string(); return Next::after_value;
      case '[':
      case '{': return open();
      default:
        if (is_digit(*p_)) {
          number(p_);
          return Next::after_value;
        }
        peek_error("expected value");
    }
  }

  // At the `[` or `{` of a container.
  Next open() {
    const bool object = *p_ == '{';
    // Must come before the write to in_object_ below, which has room for kDepthLimit entries.
    if (depth_ + 1 >= kDepthLimit) peek_error("recursion limit exceeded");
    ++p_;
    in_object_[depth_++] = object;
    ws();
    if (p_ == end_) peek_error(object ? "EOF while parsing an object" : "EOF while parsing a list");
    // An empty container has to be closed here, because neither value() nor key() accepts a
    // closing bracket.
    if (*p_ == (object ? '}' : ']')) {
      ++p_;
      --depth_;
      return Next::after_value;
    }
    return object ? Next::key : Next::value;
  }

  // At the key of an object member, blanks skipped.
  Next key() {
    // Reads *p_ without an end test; open() and after_value() both make sure that a byte is left
    // before they ask for a key.
    if (*p_ == '"') {
      ++p_;
      string();
      ws();
      if (p_ == end_) peek_error("EOF while parsing an object");
      if (*p_ != ':') peek_error("expected `:`");
      ++p_;
      return Next::value;
    }
    // An empty object was closed in open(), so a brace here can only follow a comma.
    if (*p_ == '}') peek_error("trailing comma");
    peek_error("key must be a string");
  }

  // After a value: the end of the text, or a separator or the end of the
  // innermost container.
  Next after_value() {
    ws();
    // With no container open the top-level value is complete, and only blanks may follow it.
    if (depth_ == 0) {
      if (p_ != end_) peek_error("trailing characters");
      return Next::done;
    }
    if (!in_object_[depth_ - 1]) {
      if (p_ == end_) peek_error("EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return Next::after_value;
      }
      if (*p_ != ',') peek_error("expected `,` or `]`");
      ++p_;
      ws();
      if (p_ == end_) peek_error("EOF while parsing a value");
      // Tested here for the sake of the message: value() would refuse the bracket too, but as
      // "expected value".
      if (*p_ == ']') peek_error("trailing comma");
      return Next::value;
    }
    if (p_ == end_) peek_error("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return Next::after_value;
    }
    if (*p_ != ',') peek_error("expected `,` or `}`");
    ++p_;
    ws();
    if (p_ == end_) peek_error("EOF while parsing a value");
    return Next::key;
  }

  // Line and column are worked out here, at the moment of failure, so valid text never pays for
  // counting lines.
  [[noreturn]] void error_at(const char* at, const char* reason) const {
    throw SyntaxError(reason, position_of(text_, static_cast<std::size_t>(at - text_.data())));
  }
  // The byte at the cursor is at fault.
  [[noreturn]] void peek_error(const char* reason) const { error_at(p_ == end_ ? end_ : p_ + 1, reason); }
  // The bytes before the cursor are at fault.
  [[noreturn]] void error(const char* reason) const { error_at(p_, reason); }

  void ws() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // The first letter is already consumed. A mismatch is consumed before it is reported, so the
  // position lies behind the wrong byte. Extra letters, as in "nullx", are left for after_value()
  // to refuse.
  void ident(const char* rest) {
    for (; *rest; ++rest) {
      if (p_ == end_) error("EOF while parsing a value");
      if (*p_++ != *rest) error("expected ident");
    }
  }

  // `start` is where the number's text begins (its sign included); the
  // cursor is past the sign.
  void number(const char* start) {
    if (p_ == end_) error("EOF while parsing a value");
    const char first = *p_++;
    if (first == '0') {
      // A leading zero must stand alone before the point or exponent, so "01" is refused while
      // "0.1" and "0e1" go on.
      if (p_ != end_ && is_digit(*p_)) peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      error("invalid number");
    }
    // Counts from the sign on, so -123 gives 4. The range test below needs no more than a rough
    // size.
    const std::ptrdiff_t int_digits = p_ - start;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      // At least one digit must follow the point, so "1." and "1.e5" are refused.
      if (p_ == digits) peek_error(p_ == end_ ? "EOF while parsing a value" : "invalid number");
    }
    long exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ == end_) error("EOF while parsing a value");
      if (!is_digit(*p_++)) error("invalid number");
      exponent = p_[-1] - '0';
      while (p_ != end_ && is_digit(*p_)) {
        // Stops growing once it reaches 100000, so it never exceeds 999999 however many digits
        // follow. That is far beyond any double, and the remaining digits are still consumed.
        if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (negative) exponent = -exponent;
    }
    // Only a number this large can lie beyond the range of a double.
    if (int_digits + exponent > 300 && !std::isfinite(parse_number_text(start, p_))) {
      // 1e400 gives 1 + 400 > 300, is parsed, comes out infinite and ends here. 1e305 is parsed as
      // well but is finite and passes.
      error("number out of range");
    }
  }

  // When from_chars reports out of range, d is still 0 and would look finite. strtod returns
  // infinity for a huge value instead, which is what the caller tests for.
  static double parse_number_text(const char* b, const char* e) {
    double d = 0;
    const auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc()) return d;
    const std::string copy(b, e);
    return std::strtod(copy.c_str(), nullptr);
  }

  // Expects the cursor past the opening quote. Bad UTF-8 is noted but reported at the closing
  // quote, so a missing end, a control character or a bad escape in the same string is reported
  // first.
  void string() {
    bool bad_utf8 = false;
    while (true) {
      while ((p_ = skip_plain(p_, end_)) != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        // An ASCII byte that stops skip_plain is a quote, a backslash or a control character,
        // which the code below tells apart. Higher bytes are decoded here and the scan goes on.
        if (c < 0x80) break;
        const auto step = util::utf8::decode(reinterpret_cast<const unsigned char*>(p_),
                                             reinterpret_cast<const unsigned char*>(end_));
        p_ += step.length;
        if (!step.ok) bad_utf8 = true;
      }
      if (p_ == end_) error("EOF while parsing a string");
      const char c = *p_++;
      if (c == '"') {
        if (bad_utf8) error("invalid unicode code point");
        return;
      }
      if (c != '\\') error("control character (\\u0000-\\u001F) found while parsing a string");
      escape();
    }
  }

  // Expects the cursor past the backslash. The single-letter escapes are complete after one byte;
  // u goes on to its digits.
  void escape() {
    if (p_ == end_) error("EOF while parsing a string");
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': return;
      case 'u': break;
      default: error("invalid escape");
    }
    const unsigned first = hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) return;
    for (const char expected : {'\\', 'u'}) {
      if (p_ == end_) error("EOF while parsing a string");
      if (*p_++ != expected) error("unexpected end of hex escape");
    }
    const unsigned second = hex4();
    if (second < 0xDC00 || second > 0xDFFF) error("lone leading surrogate in hex escape");
  }

  unsigned hex4() {
    if (end_ - p_ < 4) {
      // Moves the cursor to the end so that the error is placed there, not at the first digit.
      p_ = end_;
      error("EOF while parsing a string");
    }
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = util::hex::digit(*p_++);
      if (h < 0) error("invalid escape");
      v = (v << 4) | static_cast<unsigned>(h);
    }
    return v;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  bool in_object_[kDepthLimit];  // the open containers, innermost last
  int depth_ = 0;
};

}  // namespace

// Returns normally for valid text and throws SyntaxError otherwise. TextSource may be used on the
// text after this has returned.
void check_syntax(std::string_view text) { Checker(text).run(); }

Position position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  Position pos{1, 0};
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* p = base;
  const char* end = base + offset;
  while (p != end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    p = static_cast<const char*>(nl) + 1;
    ++pos.line;
    line_start = static_cast<std::size_t>(p - base);
  }
  pos.column = offset - line_start;
  return pos;
}

}  // namespace kw::json::detail
