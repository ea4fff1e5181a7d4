// Reading checked JSON text. The syntax check has run, so these routines
// trust the grammar and only decode.

#include <charconv>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "json/source.hpp"
#include "util/utf8.hpp"
#include "util/hex.hpp"

namespace kw::json {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Folds four hex digits into one value, four bits at a time, so "00e9" gives 0xE9. The caller
// moves the cursor; nothing here looks at where the text ends.
unsigned hex4(const char* p) noexcept {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    v = (v << 4) | static_cast<unsigned>(util::hex::digit(p[i]));  // checked before
  }
  return v;
}

// The fallback is needed because from_chars leaves d untouched when the value is out of range, so
// returning d would turn every such number into 0.
double parse_double(const char* b, const char* e) {
  double d = 0;
  const auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc()) return d;
  // Out of range: only tiny values get here (the syntax check refused huge
  // ones); strtod rounds them to the nearest subnormal or zero.
  const std::string copy(b, e);
  // strtod reads up to a terminator, which the range b to e does not have, hence the copy.
  return std::strtod(copy.c_str(), nullptr);
}

// Insertion into an ordered object: a find by key that stays cheap for large
// objects, and appending without the ordered map's own linear search.
class OrderedInserter {
 public:
  using Object = nlohmann::ordered_json::object_t;
  using Base = Object::Container;

  // Keeps a reference, so the object must outlive the inserter. Once the index exists, members
  // added or removed by another route would leave it out of step.
  explicit OrderedInserter(Object& obj) : obj_(obj) {}

  bool contains(const std::string& key) { return find(key) != kNone; }

  // A key already present gets the new value at its old place: a, b, a leaves the order a, b with
  // the last value of a.
  void put(std::string key, nlohmann::ordered_json value) {
    const std::size_t at = find(key);
    if (at != kNone) {
      (obj_.begin() + static_cast<std::ptrdiff_t>(at))->second = std::move(value);
      return;
    }
    // This must come before the append: size() is still the position the new member will get, and
    // key is moved from on the next line.
    if (indexed_) index_.emplace(key, obj_.size());
    static_cast<Base&>(obj_).emplace_back(std::move(key), std::move(value));
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Up to this many members a plain scan is used. With 17 members in place, the next lookup builds
  // the index.
  static constexpr std::size_t kLinear = 16;

  // Gives the member's position or kNone. The first call that sees more than kLinear members
  // indexes them all; from then on put() adds each new key itself.
  std::size_t find(const std::string& key) {
    if (!indexed_ && obj_.size() > kLinear) {
      for (std::size_t i = 0; i < obj_.size(); ++i) index_.emplace((obj_.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
      indexed_ = true;
    }
    if (indexed_) {
      const auto it = index_.find(key);
      return it == index_.end() ? kNone : it->second;
    }
    for (std::size_t i = 0; i < obj_.size(); ++i)
      if ((obj_.begin() + static_cast<std::ptrdiff_t>(i))->first == key) return i;
    return kNone;
  }

  Object& obj_;
  // Holds positions rather than pointers, because appending may move the members in memory.
  std::unordered_map<std::string, std::size_t> index_;
  bool indexed_ = false;
};

}  // namespace

// Expects the cursor on the sign or first digit, so blanks must have been skipped, as peek() does.
// Whole numbers that fit become u64, or i64 when negative; everything else is f64.
Number TextSource::number() {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  std::uint64_t v = 0;
  bool overflow = false;
  while (p_ != end_ && is_digit(*p_)) {
    const auto d = static_cast<std::uint64_t>(*p_ - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit 5
    // still fits the 64-bit maximum, while 6 sets overflow. Later digits are still consumed, to
    // bring the cursor to the end of the number.
    if (!overflow && v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
    ++p_;
  }
  bool is_float = overflow;
  // A loose scan is enough, since the grammar is already checked and a number is followed by a
  // blank, a separator, a closing bracket or the end. Any character taken here makes a float, so
  // 1e2 and 1.0 are f64.
  while (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-' || is_digit(*p_))) {
    is_float = true;
    ++p_;
  }
  Number n;
  if (!is_float) {
    if (!negative) {
      n.u = v;
      return n;
    }
    // "-0" and magnitudes beyond the signed range are floats, as the reader has it.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (v != 0 && v <= kMinMagnitude) {
      n.type = Number::i64;
      // The magnitude 2^63 has no positive signed counterpart to negate, so the minimum is given
      // directly.
      n.i = v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
      return n;
    }
    n.type = Number::f64;
    // For "-0" this yields -0.0, keeping a sign that an integer would lose.
    n.f = -static_cast<double>(v);
    return n;
  }
  n.type = Number::f64;
  n.f = parse_double(start, p_);
  return n;
}

// Expects the cursor on the opening quote and leaves it past the closing one. Stretches without
// escapes are copied whole; out is cleared first, so its old content does not matter.
void TextSource::string(std::string& out) {
  ++p_;
  out.clear();
  while (true) {
    const char* run = p_;
    // skip_plain can also stop at bytes that are neither quote nor backslash, such as those of a
    // multi-byte character. The loop below steps over them, so they stay in the run and are copied
    // unchanged.
    p_ = detail::skip_plain(p_, end_);
    while (*p_ != '"' && *p_ != '\\') p_ = detail::skip_plain(p_ + 1, end_);
    out.append(run, p_);
    if (*p_ == '"') {
      ++p_;
      return;
    }
    ++p_;
    const char c = *p_++;
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = hex4(p_);
        p_ += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const std::uint32_t low = hex4(p_ + 2);
          p_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        util::utf8::append(out, cp);
        break;
      }
      // Quote, backslash and slash stand for themselves.
      default: out.push_back(c);
    }
  }
}

// A key without escapes is a view into the text; one with escapes is decoded into key_, which a
// later escaped key overwrites. On success the cursor is just past the colon, before the value.
bool TextSource::next_key(std::string_view& key) {
  skip_ws();
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
  }
  const char* s = p_ + 1;
  const char* q = detail::skip_plain(s, end_);
  while (*q != '"' && *q != '\\') q = detail::skip_plain(q + 1, end_);
  if (*q == '"') {
    key = std::string_view(s, static_cast<std::size_t>(q - s));
    p_ = q + 1;
  } else {
    // p_ is still on the opening quote, as string() requires; the scan above moved only q.
    string(key_);
    key = key_;
  }
  // Taken before blanks and the colon are passed, so fail_at_key() can point right behind the key.
  key_end_ = p_;
  skip_ws();
  ++p_;  // the colon
  return true;
}

void TextSource::skip_string() noexcept {
  ++p_;
  while (true) {
    p_ = detail::skip_plain(p_, end_);
    if (*p_ == '"') break;
    // Passing the backslash together with the next byte keeps an escaped quote from ending the
    // string.
    p_ += *p_ == '\\' ? 2 : 1;
  }
  ++p_;
}

void TextSource::skip() noexcept {
  skip_ws();
  const char c = *p_;
  if (c == '"') {
    skip_string();
    return;
  }
  if (c == '[' || c == '{') {
    // Counts open brackets instead of recursing. Strings are passed whole, so the bracket in ["]"]
    // does not count.
    std::size_t depth = 0;
    do {
      const char d = *p_;
      if (d == '"') {
        skip_string();
        continue;
      }
      if (d == '[' || d == '{') {
        ++depth;
      } else if (d == ']' || d == '}') {
        --depth;
      }
      ++p_;
    } while (depth > 0);
    return;
  }
  while (p_ != end_ && *p_ != ',' && *p_ != ']' && *p_ != '}' && !is_ws(*p_)) ++p_;
}

// Recurses once per nested container, which the syntax check's depth limit bounds. With strict a
// repeated key is an error; otherwise its last value wins.
template <class J>
void TextSource::build(J& out, bool strict) {
  switch (peek()) {
    case Kind::null:
      null();
      out = nullptr;
      return;
    case Kind::boolean: out = boolean(); return;
    case Kind::number: {
      const Number n = number();
      if (n.type == Number::u64) {
        out = n.u;
      } else if (n.type == Number::i64) {
        out = n.i;
      } else {
        out = n.f;
      }
      return;
    }
    case Kind::string: {
      std::string s;
      string(s);
      out = std::move(s);
      return;
    }
    case Kind::array: {
      begin_array();
      out = J::array();
      auto& items = out.template get_ref<typename J::array_t&>();
      std::size_t i = 0;
      while (next_element()) {
        items.emplace_back();
        try {
          build(items.back(), strict);
        } catch (DataError& e) {
          // Each level adds its own step while the exception unwinds, so the path grows from the
          // inside out: index 1 first, then the key "a" of the object holding the array.
          e.prepend_index(i);
          throw;
        }
        ++i;
      }
      return;
    }
    case Kind::object: {
      begin_object();
      out = J::object();
      auto& members = out.template get_ref<typename J::object_t&>();
      std::optional<OrderedInserter> ordered;
      if constexpr (std::is_same_v<J, nlohmann::ordered_json>) ordered.emplace(members);
      std::string_view key_view;
      while (next_key(key_view)) {
        // The copy is needed because building a nested object calls next_key() again and may
        // overwrite key_.
        std::string key(key_view);
        if (strict) {
          bool repeated = false;
          if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
            repeated = ordered->contains(key);
          } else {
            repeated = members.find(key) != members.end();
          }
          // Checked before the value is built, since a nested object would move key_end_ on to its
          // own keys.
          if (repeated) fail_at_key(detail::duplicate_field(key));
        }
        J v;
        try {
          build(v, strict);
        } catch (DataError& e) {
          e.prepend_key(key);
          throw;
        }
        if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
          ordered->put(std::move(key), std::move(v));
        } else {
          members.insert_or_assign(std::move(key), std::move(v));
        }
      }
      return;
    }
  }
}

void TextSource::value(nlohmann::json& out) { build(out, false); }
void TextSource::value(nlohmann::ordered_json& out) { build(out, false); }
void TextSource::strict_value(nlohmann::ordered_json& out) { build(out, true); }

// Settles the position at the point of failure, so settle() in an enclosing reader leaves it
// alone.
void TextSource::fail_at(std::string reason, const char* at) const {
  DataError e(std::move(reason));
  e.settle(detail::position_of(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                               static_cast<std::size_t>(at - begin_)));
  throw e;
}

// Arrays and objects are reported at their opening bracket. Scalars are read first, so their
// position is just behind the token and the message can show the value.
void TextSource::invalid_type(std::string_view expected) {
  switch (peek()) {
    case Kind::array: fail_at(detail::invalid_type("sequence", expected), p_);
    case Kind::object: fail_at(detail::invalid_type("map", expected), p_);
    case Kind::null: null(); fail(detail::invalid_type("null", expected));
    case Kind::boolean: {
      const bool b = boolean();
      fail(detail::invalid_type(detail::unexpected_bool(b), expected));
    }
    case Kind::number: {
      const Number n = number();
      fail(detail::invalid_type(detail::unexpected_number(n), expected));
    }
    case Kind::string: {
      std::string s;
      string(s);
      fail(detail::invalid_type(detail::unexpected_string(s), expected));
    }
  }
  fail(detail::invalid_type("null", expected));
}

void TextSource::fail(std::string reason) const { fail_at(std::move(reason), p_); }

// Before the first key has been read there is no key end, and the cursor is used instead.
void TextSource::fail_at_key(std::string reason) const { fail_at(std::move(reason), key_end_ ? key_end_ : p_); }

void TextSource::too_long() const {
  const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
  const std::size_t at = static_cast<std::size_t>(p_ - begin_);
  throw SyntaxError("trailing characters", detail::position_of(text, at < text.size() ? at + 1 : at));
}

// Moves the cursor as well as setting the position. In "[1, 2]", an error raised after the 1
// passes the comma and the blank and lands at offset 4.
void TextSource::settle(DataError& e, char close) {
  if (e.settled()) return;
  skip_ws();
  if (p_ != end_) {
    if (*p_ == close) {
      ++p_;
    } else if (close == ']' && *p_ == ',') {
      ++p_;
      skip_ws();
    }
  }
  e.settle(detail::position_of(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                               static_cast<std::size_t>(p_ - begin_)));
}

}  // namespace kw::json
