// Writing JSON text: string escaping with UTF-8 repair, shortest float
// forms, free values; and parse_value.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "json/json.hpp"
#include "util/utf8.hpp"
#include "util/hex.hpp"

namespace kw::json {

namespace {

// Shortest round-trip digits of a float or double, with kk such that the
// value is 0.DIGITS x 10^kk.
struct Digits {
  // Significant digits without the point and without a terminator, so len must go with every use.
  // A double needs at most 17.
  char d[32];
  int len = 0;
  // For 1234.5 the digits are 12345 and kk is 4; for 0.00125 they are 125 and kk is -2.
  int kk = 0;
  bool neg = false;
  bool zero = false;
};

// Splits the scientific form from to_chars: 1234.5 arrives as 1.2345e+03, giving the digits 12345
// and kk = 3 + 1. The type F matters, as a float needs fewer digits than the same value widened to
// double. The value must be finite, because "inf" and "nan" have no exponent to read; the callers
// sort those out first.
template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  if (*p == '-') {
    out.neg = true;
    ++p;
  }
  while (p != r.ptr && *p != 'e') {
    if (*p != '.') out.d[out.len++] = *p;
    ++p;
  }
  int exp = 0;
  ++p;
  // from_chars accepts a minus sign but no plus sign, so the plus has to be stepped over.
  if (*p == '+') ++p;
  std::from_chars(p, r.ptr, exp);
  out.kk = exp + 1;
  // In scientific form zero is the one value whose first digit is 0.
  out.zero = out.len == 1 && out.d[0] == '0';
  return out;
}

// Plain notation while the exponent stays within (lower, upper], else
// d.ddde<exp>; whole numbers get ".0".
void append_float(std::string& out, const Digits& d, int upper, int lower) {
  // The sign comes before the zero test, so negative zero is written as -0.0.
  if (d.neg) out.push_back('-');
  if (d.zero) {
    out += "0.0";
    return;
  }
  const int length = d.len;
  const int kk = d.kk;
  // The number of zeros to add behind the digits of a whole number; negative when some digits
  // belong after the point.
  const int k = kk - length;
  const auto n = [](int x) { return static_cast<std::size_t>(x); };
  // 1200 has the digits 12 and kk 4, so k is 2 and the result is 1200.0.
  if (k >= 0 && kk <= upper) {
    out.append(d.d, n(length));
    out.append(n(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= upper) {
    // The point falls inside the digits: 125 with kk 2 gives 12.5.
    out.append(d.d, n(kk));
    out.push_back('.');
    out.append(d.d + kk, n(length - kk));
  } else if (kk > lower && kk <= 0) {
    // 125 with kk -2 gets two zeros after the point: 0.00125.
    out += "0.";
    out.append(n(-kk), '0');
    out.append(d.d, n(length));
  } else {
    // The exponent is kk - 1 because one digit stands before the point. It gets no plus sign and
    // no padding: 1e17, 1.5e-7.
    out.push_back(d.d[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.d + 1, n(length - 1));
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

// Recurses through arrays and objects and writes members in the order in which the container
// yields them: sorted by key for json, as inserted for ordered_json.
template <class J>
void write_json(std::string& out, const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case value_t::number_integer: detail::write_i64(out, v.template get<std::int64_t>()); return;
    case value_t::number_unsigned: detail::write_u64(out, v.template get<std::uint64_t>()); return;
    case value_t::number_float: detail::write_f64(out, v.template get<double>()); return;
    case value_t::string: detail::write_string(out, v.template get_ref<const std::string&>()); return;
    case value_t::array:
      detail::write_joined(out, '[', v, ']', [&](const J& item) { write_json(out, item); });
      return;
    case value_t::object:
      detail::write_joined(out, '{', v.items(), '}', [&](const auto& member) {
        detail::write_string(out, member.key());
        out.push_back(':');
        write_json(out, member.value());
      });
      return;
    // Besides null itself, this takes the library's binary and discarded kinds, which have no JSON
    // text.
    default: out += "null"; return;
  }
}

}  // namespace

namespace detail {

// Bytes from run up to p are good but not yet copied; flush() appends them in one go. Each escape
// or repair must therefore flush first and set run behind the bytes it replaced, or they would be
// lost or written twice.
void write_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  const auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  while (p != end) {
    p = reinterpret_cast<const unsigned char*>(
        skip_plain(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end)));
    if (p == end) break;
    const unsigned c = *p;
    if (c >= 0x80) {
      const auto step = util::utf8::decode(p, end);
      if (step.ok) {
        // A valid multi-byte character stays part of the run and is written as it is, not escaped.
        p += step.length;
        continue;
      }
      flush();
      // One replacement character stands for the whole stretch that decode() reports as bad, and
      // the stretch itself is dropped.
      out += util::utf8::kReplacement;
      p += step.length;
      run = p;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        util::hex::append(out, static_cast<unsigned char>(c));
    }
    ++p;
    run = p;
  }
  flush();
  out.push_back('"');
}

void write_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // With these limits 1e12 is written in full and 1e13 with an exponent; 0.000001 stays plain and
  // 1e-7 does not.
  append_float(out, shortest_digits(v), 13, -6);
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Here 1e15 is written in full and 1e16 with an exponent; 0.00001 stays plain and 1e-6 does not.
  append_float(out, shortest_digits(v), 16, -5);
}

void write_u64(std::string& out, std::uint64_t v) {
  // The longest 64-bit value takes 20 characters, with or without a sign, so to_chars cannot run
  // out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_value(std::string& out, const nlohmann::json& v) { write_json(out, v); }
void write_value(std::string& out, const nlohmann::ordered_json& v) { write_json(out, v); }

// Unlike write_f64, never uses an exponent and names the values that JSON cannot hold: 1e21
// becomes a 1, 21 zeros and ".0".
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const Digits d = shortest_digits(v);
  std::string s = d.neg ? "-" : "";
  const auto n = [](int x) { return static_cast<std::size_t>(x); };
  if (d.zero) {
    s += "0.0";
  } else if (d.kk <= 0) {
    s += "0.";
    s.append(n(-d.kk), '0');
    s.append(d.d, n(d.len));
  } else if (d.kk >= d.len) {
    // 1500 has the digits 15 and kk 4, so two zeros are added before ".0".
    s.append(d.d, n(d.len));
    s.append(n(d.kk - d.len), '0');
    s += ".0";
  } else {
    s.append(d.d, n(d.kk));
    s.push_back('.');
    s.append(d.d + d.kk, n(d.len - d.kk));
  }
  return s;
}

// Builds a deep copy whose objects are ordered by key at every level. If a key occurs twice in an
// object, the later value replaces the earlier one.
nlohmann::json sorted(const nlohmann::ordered_json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::array: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& item : v) arr.push_back(sorted(item));
      return arr;
    }
    case value_t::object: {
      nlohmann::json obj = nlohmann::json::object();
      auto& members = obj.get_ref<nlohmann::json::object_t&>();
      for (const auto& [key, item] : v.items()) members.insert_or_assign(key, sorted(item));
      return obj;
    }
    case value_t::boolean: return v.get<bool>();
    // Signed and unsigned integers are copied as separate kinds, so large unsigned values keep
    // their range.
    case value_t::number_integer: return v.get<std::int64_t>();
    case value_t::number_unsigned: return v.get<std::uint64_t>();
    case value_t::number_float: return v.get<double>();
    case value_t::string: return v.get_ref<const std::string&>();
    default: return nullptr;
  }
}

// Writes the text with keys sorted at every level without building a sorted copy. The list holds
// pointers into v, which must not change meanwhile.
void write_sorted_ordered(std::string& out, const nlohmann::ordered_json& v) {
  if (v.is_array()) {
    write_joined(out, '[', v, ']', [&](const nlohmann::ordered_json& item) { write_sorted_ordered(out, item); });
    return;
  }
  if (!v.is_object()) {
    write_json(out, v);
    return;
  }
  using Member = std::pair<const std::string*, const nlohmann::ordered_json*>;
  std::vector<Member> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
  // The sort must be stable: equal keys then keep their original order, and the last of them is
  // the latest value, which the loop below writes.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return *a.first < *b.first; });
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && *members[i + 1].first == *members[i].first) continue;  // the later value
    // The index cannot decide about the comma: when the first entry is skipped as a repeat, the
    // next one is still the first to be written.
    if (!first) out.push_back(',');
    first = false;
    write_string(out, *members[i].first);
    out.push_back(':');
    write_sorted_ordered(out, *members[i].second);
  }
  out.push_back('}');
}

// Goes through write_string so that a quote, backslash or control character is escaped like in any
// other string.
void write_char(std::string& out, char32_t c) {
  std::string s;
  util::utf8::append(s, c);
  write_string(out, s);
}

nlohmann::json char_value(char32_t c) {
  std::string s;
  util::utf8::append(s, c);
  return nlohmann::json(std::move(s));
}

// NaN and the infinities become null, matching what write_f64 writes for them.
nlohmann::json float_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  return nlohmann::json(v);
}

// Succeeds when one valid character fills the whole string. "é" decodes with length 2 of 2 and is
// returned; "ab" decodes with length 1 of 2 and is not.
std::optional<char32_t> single_scalar(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto step = util::utf8::decode(p, p + s.size());
  if (!step.ok || step.length != s.size()) return std::nullopt;
  return step.value;
}

}  // namespace detail

// The check must come first, because TextSource reads without testing the grammar. Bad syntax
// throws SyntaxError, and a key repeated within one object throws DataError.
nlohmann::ordered_json parse_value(std::string_view text) {
  detail::check_syntax(text);
  TextSource src(text);
  nlohmann::ordered_json out;
  src.strict_value(out);
  return out;
}

// Gives compact text without blanks or line breaks.
std::string dump(const nlohmann::json& v) {
  std::string out;
  write_json(out, v);
  return out;
}

std::string dump(const nlohmann::ordered_json& v) {
  std::string out;
  write_json(out, v);
  return out;
}

}  // namespace kw::json
