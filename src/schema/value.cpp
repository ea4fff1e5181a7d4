// Numbers, equality and message text of JSON values.
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "schema/detail.hpp"
#include "util/utf8.hpp"

namespace kw::schema::detail {

namespace {

using Int = __int128;
using UInt = unsigned __int128;

// Returns nullopt for floats and non-numbers. 128 bits hold both the signed and the unsigned
// 64-bit range, so mixed values compare without wraparound.
std::optional<Int> integer_value(const Json& v) noexcept {
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      return static_cast<Int>(v.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_integer:
      return static_cast<Int>(v.get_ref<const Json::number_integer_t&>());
    default:
      return std::nullopt;
  }
}

// Call it only on a value stored as a float: on another type get_ref throws, and noexcept turns
// that into termination.
double float_value(const Json& v) noexcept { return v.get_ref<const Json::number_float_t&>(); }

// Exact, unlike converting i to double, which would round 2^53+1 to 2^53 and report a false tie.
std::partial_ordering compare_int_double(Int i, double d) noexcept {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // Integers lie in [-2^63, 2^64).
  if (d >= 0x1p64) return std::partial_ordering::less;
  if (d < -0x1p63) return std::partial_ordering::greater;
  double whole = std::trunc(d);
  // The range checks above also rule out infinities, so this conversion is always defined.
  Int t = static_cast<Int>(whole);
  if (i < t) return std::partial_ordering::less;
  if (i > t) return std::partial_ordering::greater;
  // The whole parts tie, so the sign of the fraction decides: 2 against 2.5 leaves 0.5 and is
  // less, -2 against -2.5 leaves -0.5 and is greater.
  double frac = d - whole;
  if (frac > 0) return std::partial_ordering::less;
  if (frac < 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

void strip_trailing_zeros(Decimal& d) noexcept {
  // Zero needs its own exit, since 0 % 10 is 0 and the loop below would never end. Otherwise 1500
  // becomes mantissa 15 with the exponent raised by 2.
  if (d.mantissa == 0) {
    d.exponent = 0;
    return;
  }
  while (d.mantissa % 10 == 0) {
    d.mantissa /= 10;
    ++d.exponent;
  }
}

// Square-and-multiply; m must not be zero. Factors stay below m, so their products fit in 128
// bits. For k = 5, m = 7 the base runs 3, 2, 4 and the result is 3 * 4 % 7 = 5.
UInt pow10_mod(std::uint32_t k, std::uint64_t m) noexcept {
  UInt result = 1 % m;
  UInt base = 10 % m;
  while (k > 0) {
    if (k & 1) result = result * base % m;
    base = base * base % m;
    k >>= 1;
  }
  return result;
}

void mix(std::size_t& h, std::size_t v) noexcept { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // Keeps a whole float recognisable in messages: "3" becomes "3.0", while "1e+30" stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The limit is soft: it is tested before each value and element, so one long string can overshoot
// it and describe() trims the rest. It also bounds the recursion, because each level appends a
// bracket before going deeper.
void write_value(const Json& v, std::string& out, std::size_t limit) {
  if (out.size() >= limit) return;
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_double(float_value(v));
      return;
    case Json::value_t::string:
      out += quote(v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (out.size() >= limit) return;
        if (!first) out += ',';
        first = false;
        write_value(e, out, limit);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (out.size() >= limit) return;
        if (!first) out += ',';
        first = false;
        out += quote(it.key());
        out += ':';
        write_value(it.value(), out, limit);
      }
      out += '}';
      return;
    }
    default:
      out += "?";
      return;
  }
}

}  // namespace

bool is_number(const Json& v) noexcept { return v.is_number(); }

bool is_integer(const Json& v) noexcept {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = float_value(v);
  // The isfinite test is needed because trunc leaves an infinity unchanged, which would pass as
  // whole. 1.0 counts as an integer, 1.5 does not.
  return std::isfinite(d) && std::trunc(d) == d;
}

// Both arguments must be numbers. A NaN on either side gives unordered.
std::partial_ordering compare_numbers(const Json& a, const Json& b) noexcept {
  auto ia = integer_value(a);
  auto ib = integer_value(b);
  if (ia && ib) return *ia <=> *ib;
  if (ia) return compare_int_double(*ia, float_value(b));
  if (ib) {
    // The operands are swapped here, so less and greater are flipped back; equivalent and
    // unordered read the same both ways.
    auto r = compare_int_double(*ib, float_value(a));
    if (r == std::partial_ordering::less) return std::partial_ordering::greater;
    if (r == std::partial_ordering::greater) return std::partial_ordering::less;
    return r;
  }
  return float_value(a) <=> float_value(b);
}

std::optional<Decimal> to_decimal(const Json& number) noexcept {
  Decimal d;
  if (auto i = integer_value(number)) {
    d.negative = *i < 0;
    // Negating in 128 bits lets even -2^63 yield its magnitude 2^63, which then fits the unsigned
    // mantissa.
    d.mantissa = static_cast<std::uint64_t>(d.negative ? -*i : *i);
    strip_trailing_zeros(d);
    return d;
  }
  double f = float_value(number);
  if (!std::isfinite(f)) return std::nullopt;
  char buf[64];
  // Works from the shortest round-trip text rather than the binary value, so 0.1 becomes exactly 1
  // * 10^-1.
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::int32_t fraction_digits = 0;
  bool in_fraction = false;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] == '.') {
      in_fraction = true;
      continue;
    }
    d.mantissa = d.mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');  // at most 17 digits
    if (in_fraction) ++fraction_digits;
  }
  std::int32_t exponent = 0;
  if (i < s.size()) {
    ++i;
    // to_chars writes a plus before positive exponents, but from_chars does not accept one and
    // would leave the exponent at 0.
    if (i < s.size() && s[i] == '+') ++i;
    std::from_chars(s.data() + i, s.data() + s.size(), exponent);
  }
  // Each fraction digit taken into the mantissa lowers the exponent by one: "1.25e-07" gives
  // mantissa 125 and exponent -7 - 2 = -9.
  d.exponent = exponent - fraction_digits;
  strip_trailing_zeros(d);
  // Negative zero loses its sign, so zero has a single form.
  if (d.mantissa == 0) d.negative = false;
  return d;
}

// Signs are ignored, and zero is a multiple of anything, even of a zero divisor.
bool is_multiple_of(const Decimal& value, const Decimal& divisor) noexcept {
  if (value.mantissa == 0) return true;
  if (divisor.mantissa == 0) return false;
  if (value.exponent >= divisor.exponent) {
    // value.mantissa * 10^k divisible by divisor.mantissa?
    auto k = static_cast<std::uint32_t>(value.exponent - divisor.exponent);
    UInt r = value.mantissa % divisor.mantissa;
    // Reducing both factors first avoids building 10^k. For 1500 by 0.4, that is 15e2 by 4e-1, k
    // is 3 and 3 * (1000 % 4) % 4 is 0, so it divides.
    return r * pow10_mod(k, divisor.mantissa) % divisor.mantissa == 0;
  }
  // value.mantissa divisible by divisor.mantissa * 10^k? Impossible once that
  // exceeds every 64-bit mantissa.
  auto k = static_cast<std::uint32_t>(divisor.exponent - value.exponent);
  if (k > 19) return false;
  UInt scaled = divisor.mantissa;
  // With k at most 19 the product stays below 2^128. For 0.75 by 0.5, scaled is 50 and 75 % 50
  // leaves 25, so the answer is false.
  for (std::uint32_t j = 0; j < k; ++j) scaled *= 10;
  return static_cast<UInt>(value.mantissa) % scaled == 0;
}

bool json_equal(const Json& a, const Json& b) {
  // Iterative: instances may nest deeper than the stack would like.
  std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    // Must come before the type check, so that 1 and 1.0 are equal despite their different stored
    // types. A NaN equals nothing, itself included.
    if (x->is_number() && y->is_number()) {
      if (compare_numbers(*x, *y) != std::partial_ordering::equivalent) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Json::value_t::array:
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      case Json::value_t::object: {
        if (x->size() != y->size()) return false;
        // Members are sorted by key, so equal objects line up.
        for (auto ix = x->begin(), iy = y->begin(); ix != x->end(); ++ix, ++iy) {
          if (ix.key() != iy.key()) return false;
          todo.emplace_back(&ix.value(), &iy.value());
        }
        break;
      }
      default:
        if (*x != *y) return false;
        break;
    }
  }
  return true;
}

// Must agree with json_equal(): values that are equal there have to hash alike here, so a change
// to one needs the matching change in the other.
std::size_t json_hash(const Json& v) {
  std::size_t h = 0;
  std::vector<const Json*> todo{&v};
  while (!todo.empty()) {
    const Json* x = todo.back();
    todo.pop_back();
    // All number types share one tag, since 1 and 1.0 are equal.
    mix(h, static_cast<std::size_t>(x->is_number() ? Json::value_t::number_float : x->type()));
    switch (x->type()) {
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: {
        std::optional<Int> whole = integer_value(*x);
        if (!whole) {
          double d = float_value(*x);
          // Whole floats in the integer range hash as integers, which also merges -0.0 with 0.
          // Outside it no stored integer can be equal, so the raw bits serve.
          if (std::isfinite(d) && std::trunc(d) == d && d >= -0x1p63 && d < 0x1p64) {
            whole = static_cast<Int>(d);
          } else {
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            mix(h, std::hash<std::uint64_t>{}(bits));
            break;
          }
        }
        mix(h, std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(*whole)));
        // The upper half tells -1 from 2^64-1, whose lower 64 bits are identical.
        mix(h, std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(static_cast<UInt>(*whole) >> 64)));
        break;
      }
      case Json::value_t::string:
        mix(h, std::hash<std::string>{}(x->get_ref<const std::string&>()));
        break;
      case Json::value_t::boolean:
        mix(h, x->get<bool>() ? 1 : 2);
        break;
      case Json::value_t::array:
        // Without the size, [[],[]] and [[[]]] would feed in the same three array tags.
        mix(h, x->size());
        for (const auto& e : *x) todo.push_back(&e);
        break;
      case Json::value_t::object:
        mix(h, x->size());
        for (auto it = x->begin(); it != x->end(); ++it) {
          mix(h, std::hash<std::string>{}(it.key()));
          todo.push_back(&it.value());
        }
        break;
      default:
        break;
    }
  }
  return h;
}

std::string describe(const Json& v) {
  constexpr std::size_t kLimit = 200;
  std::string out;
  write_value(v, out, kLimit);
  if (out.size() > kLimit) {
    // Steps back over UTF-8 continuation bytes so no character is split: if one spans bytes 199 to
    // 201, the cut falls at 199 and drops it whole.
    std::size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  } else if (out.size() == kLimit && (v.is_array() || v.is_object())) {
    // Stopped at the limit: the closing brackets are missing.
    out += "...";
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // The loop relies on next() advancing i even when it finds malformed input; otherwise it would
    // not end.
    auto cp = util::utf8::next(s, i);
    if (!cp) {
      out += util::utf8::kReplacement;
      continue;
    }
    char32_t c = *cp;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          util::utf8::append(out, c);
        }
    }
  }
  out += '"';
  return out;
}

// Escapes a key for use in a JSON Pointer: "a/b~c" becomes "a~1b~0c". A single pass keeps the
// tildes it adds from being escaped again.
std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kw::schema::detail
