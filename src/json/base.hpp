#pragma once
// Building blocks of the strict JSON toolkit: errors, record and enum
// descriptions, and the text primitives shared by the readers and writers.
// Include json/json.hpp, not this header.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace kw::json {

// Line and column as the reader reports them: lines count from 1, the column
// is the number of bytes of the line before the spot. Line 0 means "none".
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

// The text is not one well-formed JSON value (or nests too deeply).
// message(): "<reason> at line L column C".
class SyntaxError : public util::Error {
 public:
  SyntaxError(std::string reason, Position position);
  const std::string& reason() const noexcept { return reason_; }
  Position position() const noexcept { return position_; }

 private:
  std::string reason_;
  Position position_;
};

// Well-formed JSON that does not fit the target type.
// message(): "<path>: <reason> at line L column C"; the path is left out when
// the offending spot is the root, the position when reading a JSON value.
class DataError : public util::Error {
 public:
  // For custom readers: the enclosing reader adds path and position.
  explicit DataError(std::string reason);

  // Members joined by ".", list positions as "[3]"; empty at the root.
  const std::string& path() const noexcept { return path_; }
  // The reader's message with its position, without the path.
  std::string reason() const;
  Position position() const noexcept { return position_; }

  // Used by the readers while the error travels outwards.
  bool settled() const noexcept { return settled_; }
  void settle(Position position);
  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);
  // The message then carries no path (stored columns and content values).
  void drop_path();

 private:
  void rebuild();

  std::string bare_;
  std::string path_;
  Position position_;
  bool settled_ = false;
  bool show_path_ = true;
  bool first_is_index_ = false;
};

// ---------------------------------------------------------------------------
// Descriptions. Specialise Record<T> for a record, Enum<E> for an enumeration
// written as strings, Codec<T> for a type with hand-written reading/writing.

template <class T>
struct Record;
template <class E>
struct Enum;
template <class T>
struct Codec;

// Insertion-ordered map with text keys; a key read twice keeps its first
// place and takes the later value.
template <class T>
struct OrderedMap {
  std::vector<std::pair<std::string, T>> entries;

  T* find(std::string_view key) {
    for (auto& e : entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  const T* find(std::string_view key) const {
    for (const auto& e : entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  void insert_or_assign(std::string key, T value) {
    if (T* v = find(key)) {
      *v = std::move(value);
    } else {
      entries.emplace_back(std::move(key), std::move(value));
    }
  }
  std::size_t size() const noexcept { return entries.size(); }
  bool empty() const noexcept { return entries.empty(); }
  bool operator==(const OrderedMap&) const = default;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

enum FieldFlag : unsigned {
  kFieldDefault = 1,  // may be missing: keeps the value of a default-constructed record
  kFieldOmit = 2,     // an absent optional is left out on writing (else written as null)
  kFieldStored = 4,   // a database column keeps it: a NUL character in its text is refused
};

// One member of a record. CodecT, when not void, reads and writes the member
// instead of the built-in rules for its type (same interface as Codec<T>).
template <class C, class M, class CodecT = void>
struct Field {
  using Class = C;
  using Member = M;
  using MemberCodec = CodecT;

  std::string_view name;
  M C::*member;
  unsigned flags = 0;

  // Missing key (or missing trailing element of the array form) keeps the
  // member's default instead of failing; for an optional it means absent.
  constexpr Field or_default() const { return {name, member, flags | kFieldDefault}; }
  // An absent optional is left out on writing instead of being written as null.
  constexpr Field omit_if_absent() const {
    static_assert(detail::is_optional<M>::value, "omit_if_absent needs a std::optional member");
    return {name, member, flags | kFieldOmit};
  }
  // The member goes to a database column, and no column (text or JSON) can
  // hold a NUL character: reading refuses one in any text inside the member,
  // naming it, instead of the store failing later.
  constexpr Field stored() const { return {name, member, flags | kFieldStored}; }
  template <class X>
  constexpr Field<C, M, X> with() const {
    return {name, member, flags};
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member, 0};
}

// A member that a writer of a record's value form adds to the record's
// object: its key and its JSON text.
struct ExtraMember {
  std::string_view key;
  std::string_view json;
};

// ---------------------------------------------------------------------------
// Kinds and numbers as the sources deliver them.

enum class Kind { null, boolean, number, string, array, object };

struct Number {
  enum Type { u64, i64, f64 } type = u64;
  std::uint64_t u = 0;  // type u64
  std::int64_t i = 0;   // type i64 (always negative)
  double f = 0;         // type f64
};

namespace detail {

// The reader's wording of an offending value ("integer `5`", "string \"x\"").
std::string unexpected_number(const Number& n);
std::string unexpected_string(std::string_view s);
std::string unexpected_bool(bool b);

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& names);

// Position of a byte offset in a text.
Position position_of(std::string_view text, std::size_t offset);

// Refuses anything but one well-formed JSON value (nesting below 128 levels,
// strings valid UTF-8, numbers within double range), throwing SyntaxError.
void check_syntax(std::string_view text);

// Writes the items between open and close, separated by commas.
template <class Range, class Each>
void write_joined(std::string& out, char open, const Range& items, char close, Each&& each) {
  out.push_back(open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    each(item);
  }
  out.push_back(close);
}

// First byte at or after p that is a quote, a backslash, a control character
// or not ASCII; eight bytes at a time.
inline const char* skip_plain(const char* p, const char* end) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    const std::uint64_t quote = v ^ (ones * '"');
    const std::uint64_t slash = v ^ (ones * '\\');
    const std::uint64_t hits = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (v - ones * 0x20) | v;
    const std::uint64_t m = hits & highs;
    if (m != 0) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// Writers of JSON text, appending compact JSON to `out`.
void write_string(std::string& out, std::string_view s);  // invalid UTF-8 becomes U+FFFD
void write_f32(std::string& out, float v);                // shortest, "1.0", non-finite as null
void write_f64(std::string& out, double v);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
void write_value(std::string& out, const nlohmann::json& v);
void write_value(std::string& out, const nlohmann::ordered_json& v);

// A number as the reader's messages name it: every digit written out, ".0"
// after a whole number.
std::string float_text(double v);

nlohmann::json sorted(const nlohmann::ordered_json& v);

}  // namespace detail
}  // namespace kw::json
