// Errors of the JSON toolkit and the wording of its messages.

#include <charconv>

#include "json/base.hpp"
#include "util/utf8.hpp"

namespace kw::json {

namespace {

std::string with_position(std::string text, Position p) {
  if (p.line != 0) {
    text += " at line ";
    text += std::to_string(p.line);
    text += " column ";
    text += std::to_string(p.column);
  }
  return text;
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
  char buf[16] = {'\\', 'u', '{'};
  // The limit keeps one byte back for the closing brace; the longest case, 3 + 8 digits + 1, fits
  // in 16.
  char* end = std::to_chars(buf + 3, buf + sizeof buf - 1, cp, 16).ptr;
  *end++ = '}';
  out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

// The base is built first and takes a copy of the reason, so the move into reason_ comes after its
// last use.
SyntaxError::SyntaxError(std::string reason, Position position)
    : util::Error(with_position(reason, position)), reason_(std::move(reason)), position_(position) {}

DataError::DataError(std::string reason) : util::Error(reason), bare_(std::move(reason)) {}

std::string DataError::reason() const { return with_position(bare_, position_); }

void DataError::settle(Position position) {
  position_ = position;
  settled_ = true;
  rebuild();
}

// The path grows from the innermost member outwards: key "b", index 2, key "a" gives "b", "[2].b",
// "a[2].b". The flag, not the first character, decides on the dot, since a key may itself begin
// with a bracket.
void DataError::prepend_key(std::string_view key) {
  std::string path(key);
  if (!path_.empty() && !first_is_index_) path.push_back('.');
  path += path_;
  path_ = std::move(path);
  first_is_index_ = false;
  rebuild();
}

void DataError::prepend_index(std::size_t index) {
  // Room for a 64-bit index: 20 digits and two brackets.
  char buf[24] = {'['};
  char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, index).ptr;
  *end++ = ']';
  std::string path(buf, static_cast<std::size_t>(end - buf));
  if (!path_.empty() && !first_is_index_) path.push_back('.');
  path += path_;
  path_ = std::move(path);
  first_is_index_ = true;
  rebuild();
}

// Only hides the path: path_ stays, and later prepends still extend it without showing it.
void DataError::drop_path() {
  show_path_ = false;
  rebuild();
}

void DataError::rebuild() {
  std::string text;
  if (show_path_ && !path_.empty()) {
    text = path_;
    text += ": ";
  }
  text += with_position(bare_, position_);
  message_ = std::move(text);
}

namespace detail {

std::string unexpected_number(const Number& n) {
  switch (n.type) {
    case Number::u64: return "integer `" + std::to_string(n.u) + "`";
    case Number::i64: return "integer `" + std::to_string(n.i) + "`";
    case Number::f64: break;
  }
  return "floating point `" + float_text(n.f) + "`";
}

// The text quoted and escaped as the reader's messages show it: quotes,
// backslashes and control characters escaped, other characters as they are.
std::string unexpected_string(std::string_view s) {
  std::string out = "string \"";
  // Unsigned bytes keep values from 0x80 up from turning negative.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    const auto step = util::utf8::decode(p, end);
    const std::size_t n = step.length;
    // An undecodable sequence becomes one replacement, then is skipped by its length, which must
    // be at least 1 or the loop would not end.
    if (!step.ok) {
      out += util::utf8::kReplacement;
      p += n;
      continue;
    }
    const std::uint32_t cp = step.value;
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          append_hex_escape(out, cp);
        } else {
          out.append(reinterpret_cast<const char*>(p), n);
        }
    }
    p += n;
  }
  out += '"';
  return out;
}

std::string unexpected_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

namespace {
// `what` brings its own trailing separator: a colon and space for types and values, a space alone
// for lengths, as in "invalid length 2, expected ...".
std::string mismatch(const char* what, std::string_view unexpected, std::string_view expected) {
  std::string s = what;
  s += unexpected;
  s += ", expected ";
  s += expected;
  return s;
}
}  // namespace

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return mismatch("invalid type: ", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return mismatch("invalid value: ", unexpected, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return mismatch("invalid length ", std::to_string(length), expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// The wording follows the count: none, "expected `a`", "expected `a` or `b`", and from three names
// "expected one of `a`, `b`, `c`", in the order given.
std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& names) {
  std::string s = "unknown variant `" + std::string(variant) + "`, ";
  if (names.empty()) return s + "there are no variants";
  s += "expected ";
  if (names.size() == 1) return s + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  s += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

}  // namespace detail
}  // namespace kw::json
