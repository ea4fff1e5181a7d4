/*
 * Maps C++ types to JSON and back, choosing at compile time by what a type is: one with a Codec, a
 * Record, an Enum or a built-in shape. read_into pulls from a source and recurses through records,
 * vectors and maps, while at_key and at_index add the path to an error on its way out. Writing has
 * three routes: write_into keeps declaration order, to_value_of builds a nlohmann value, and
 * write_sorted_into writes that value's text without building it. A change to one of the last two
 * needs the same change in the other, or their bytes drift apart.
 */
#pragma once
// Typed reading and writing over the sources of json/source.hpp.
// Include json/json.hpp, not this header.

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <functional>
#include <limits>
#include <span>

#include "json/source.hpp"
#include "util/utf8.hpp"

namespace kw::json::detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Only maps keyed by std::string match. The comparator is left open, so code that relies on key
// order has to look at key_compare itself, as write_sorted_into does.
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct is_ordered_map : std::false_type {};
template <class T>
struct is_ordered_map<OrderedMap<T>> : std::true_type {};

template <class T>
inline constexpr bool is_free_value =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

// sizeof needs a complete type, and the primary Codec template is only declared, so this holds
// just where a specialisation exists. The specialisation must be visible before the concept is
// first asked about T.
template <class T>
concept has_codec = requires { sizeof(Codec<T>); };
template <class T>
concept is_record = requires { Record<T>::fields; Record<T>::name; };
template <class T>
concept is_enum = requires { Enum<T>::values; Enum<T>::name; };

// A record that says nothing about array_form accepts it; one that sets it to false has an array
// reported as the wrong type.
template <class T>
concept accepts_array_form = !requires { Record<T>::array_form; } || Record<T>::array_form;

// Depends on T, so the static_assert in a last else branch fires only when that branch is
// instantiated for an unsupported type.
template <class T>
inline constexpr bool dependent_false = false;

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;

// The comma fold runs left to right, so f sees the indices in sequence order. Each index arrives
// as a type of its own, which lets f use it as a template argument of std::get.
template <class F, std::size_t... I>
constexpr void for_each_index(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}

// ---------------------------------------------------------------------------
// What a reader names as expected when a value has the wrong kind.

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  // Chosen by width and sign rather than by type, so long and long long share a name where both
  // have eight bytes.
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Built in one buffer of known size: g++ 12 misjudges the bounds of the
// literal + temporary form once it inlines the string's moves (-Warray-bounds).
inline std::string joined(std::string_view kind, std::string_view name) {
  std::string out;
  out.reserve(kind.size() + name.size());
  out.append(kind).append(name);
  return out;
}

// The codec is asked first, as in read_into, so a record or enum that also has one is named the
// way its codec says. An optional takes the name of what it holds: optional<bool> gives "a
// boolean".
template <class T>
std::string expected_of() {
  if constexpr (has_codec<T>) {
    return std::string(Codec<T>::expected);
  } else if constexpr (is_record<T>) {
    return joined("struct ", Record<T>::name);
  } else if constexpr (is_enum<T>) {
    return joined("enum ", Enum<T>::name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool and char32_t are integral types as well, so they have to be tested before
    // is_integral_v, or they would be named as integers.
    return "a boolean";
  } else if constexpr (std::is_same_v<T, char32_t>) {
    return "a character";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(integer_name<T>());
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else if constexpr (is_optional<T>::value) {
    return expected_of<typename T::value_type>();
  } else if constexpr (is_vector<T>::value) {
    return "a sequence";
  } else {
    return "a map";
  }
}

// ---------------------------------------------------------------------------
// Reading.

// Refuses a value whose arrays and objects nest 128 levels or more (the
// limit of the text reader), walking it without recursion.
template <class J>
void check_value_depth(const J& root) {
  constexpr std::size_t kLimit = 128;
  if (!root.is_structured()) return;
  struct Frame {
    const J* container;
    typename J::const_iterator it;
  };
  // Each frame holds a container and the next child to visit. The frames point into root, which
  // must stay unchanged during the walk.
  std::vector<Frame> open{{&root, root.cbegin()}};
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.it == top.container->cend()) {
      open.pop_back();
      continue;
    }
    const J& child = *top.it;
    // Advanced before the push below, because push_back may move the frames and leave top
    // dangling. child stays usable: it refers into root, not into the stack.
    ++top.it;
    if (!child.is_structured()) continue;
    // The root counts as one level. With 127 containers open, 127 + 1 reaches the limit and the
    // next one is refused, so 127 levels pass.
    if (open.size() + 1 >= kLimit) {
      DataError e("recursion limit exceeded");
      e.settle({});
      throw e;
    }
    open.push_back({&child, child.cbegin()});
  }
}

// Declared ahead because the readers below and read_into call each other for nested types.
template <class Src, class T>
void read_into(Src& src, T& out);

template <class Src, class I>
void read_integer(Src& src, I& out) {
  // The lines after this check rely on invalid_type not returning; the same goes for the fail
  // calls in these readers.
  if (src.peek() != Kind::number) src.invalid_type(integer_name<I>());
  const Number n = src.number();
  switch (n.type) {
    case Number::u64:
      // The range is tested before the cast, which would otherwise change the number silently: 200
      // for an i8 is above 127 and is refused. max() is never negative, so widening it to unsigned
      // is exact.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        src.fail(invalid_value(unexpected_number(n), integer_name<I>()));
      out = static_cast<I>(n.u);
      return;
    case Number::i64:
      // A number of type i64 is always negative, so no unsigned type can hold it and there is
      // nothing to compare.
      if constexpr (std::is_unsigned_v<I>) {
        src.fail(invalid_value(unexpected_number(n), integer_name<I>()));
      } else {
        // For an i8, -128 passes and -129 is refused.
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          src.fail(invalid_value(unexpected_number(n), integer_name<I>()));
        out = static_cast<I>(n.i);
      }
      return;
    // A number delivered as f64 is refused even when it is whole; it counts as the wrong type, not
    // as out of range.
    case Number::f64: src.fail(invalid_type(unexpected_number(n), integer_name<I>()));
  }
}

// Whole numbers are accepted too, so 3 fills a double with 3.0. An integer beyond 2^53 may lose
// its low digits in a double, and a float loses them sooner.
template <class Src, class F>
void read_float(Src& src, F& out) {
  if (src.peek() != Kind::number) src.invalid_type(std::is_same_v<F, float> ? "f32" : "f64");
  const Number n = src.number();
  switch (n.type) {
    case Number::u64: out = static_cast<F>(n.u); return;
    case Number::i64: out = static_cast<F>(n.i); return;
    case Number::f64: out = static_cast<F>(n.f); return;
  }
}

// One Unicode scalar value; anything else is an invalid value.
std::optional<char32_t> single_scalar(std::string_view s) noexcept;

template <class Src>
void read_char(Src& src, char32_t& out) {
  if (src.peek() != Kind::string) src.invalid_type("a character");
  std::string s;
  // Read in full before it is judged, so that the message can quote the offending text. An empty
  // string or one of two characters is refused.
  src.string(s);
  const auto c = single_scalar(s);
  if (!c) src.fail(invalid_value(unexpected_string(s), "a character"));
  out = *c;
}

template <class E>
std::vector<std::string_view> enum_names() {
  std::vector<std::string_view> names;
  for (const auto& v : Enum<E>::values) names.push_back(v.second);
  return names;
}

// Null means that no enumerator has this name; if two share it, the earlier one is returned. The
// pointer goes into the enum's own table, so it does not depend on the name passed in.
template <class E>
const E* enum_lookup(std::string_view name) noexcept {
  for (const auto& v : Enum<E>::values)
    if (v.second == name) return &v.first;
  return nullptr;
}

// A name, or a one-key object whose key is the name and whose value is null.
template <class Src, class E>
void read_enum(Src& src, E& out) {
  const Kind kind = src.peek();
  if (kind == Kind::string) {
    std::string name;
    src.string(name);
    const E* e = enum_lookup<E>(name);
    if (!e) src.fail(unknown_variant(name, enum_names<E>()));
    out = *e;
    return;
  }
  if (kind != Kind::object) src.invalid_type(expected_of<E>());
  src.begin_object();
  std::string_view key;
  // An empty object has no key to name an enumerator and is refused.
  if (!src.next_key(key)) src.fail(invalid_type("map", expected_of<E>()));
  // e points into the enum's table and stays usable when next_key changes key below.
  const E* e = enum_lookup<E>(key);
  if (!e) src.fail_at_key(unknown_variant(key, enum_names<E>()));
  if (src.peek() != Kind::null) src.invalid_type("unit");
  src.null();
  // The object has to end after its one member: {"a":null,"b":null} is refused at its second key.
  if (src.next_key(key)) src.fail_at_key(invalid_type("map", expected_of<E>()));
  // Assigned only after the whole object has passed, so a failure leaves out as it was.
  out = *e;
}

// Runs a child reader; an error leaving it learns where it happened.
template <class Src, class Fn>
void at_key(Src& src, std::string_view key, Fn&& fn) {
  // The innermost reader catches first, so the path grows from the inside out: an error in element
  // 3 of the member "items" is first "[3]" and then "items[3]".
  try {
    fn();
  } catch (DataError& e) {
    src.settle(e, '}');
    e.prepend_key(key);
    // Rethrows the same object, so what was added here is still there for the next enclosing
    // reader.
    throw;
  }
}

template <class Src, class Fn>
void at_index(Src& src, std::size_t index, Fn&& fn) {
  try {
    fn();
  } catch (DataError& e) {
    src.settle(e, ']');
    e.prepend_index(index);
    throw;
  }
}

// Whether a NUL character stands in any text of v, keys included. A type with
// a codec of its own checks its text itself.
template <class T>
bool holds_nul(const T& v);

// A string_view knows its length, so a NUL in the middle of the text is found and does not end the
// search.
inline bool text_holds_nul(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

// Recurses once per nesting level and stops at the first NUL. Numbers, booleans and null fall
// through to false.
template <class J>
bool free_value_holds_nul(const J& v) {
  if (v.is_string()) return text_holds_nul(v.template get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& e : v)
      if (free_value_holds_nul(e)) return true;
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (text_holds_nul(it.key()) || free_value_holds_nul(it.value())) return true;
  }
  return false;
}

template <class T>
bool holds_nul(const T& v) {
  // Tested first, so a record with a codec is not searched member by member.
  if constexpr (has_codec<T> || is_enum<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text_holds_nul(v);
  } else if constexpr (is_optional<T>::value) {
    return v && holds_nul(*v);
  } else if constexpr (is_vector<T>::value) {
    for (const auto& e : v)
      if (holds_nul(e)) return true;
    return false;
  } else if constexpr (is_string_map<T>::value) {
    for (const auto& [k, e] : v)
      if (text_holds_nul(k) || holds_nul(e)) return true;
    return false;
  } else if constexpr (is_ordered_map<T>::value) {
    for (const auto& [k, e] : v.entries)
      if (text_holds_nul(k) || holds_nul(e)) return true;
    return false;
  } else if constexpr (is_free_value<T>) {
    return free_value_holds_nul(v);
  } else if constexpr (is_record<T>) {
    // The fold cannot be left early; once found is set, the remaining visits do nothing.
    bool found = false;
    for_each_index(
        [&](auto index) {
          if (!found) found = holds_nul(v.*std::get<decltype(index)::value>(Record<T>::fields).member);
        },
        std::make_index_sequence<field_count<T>>{});
    return found;
  } else {
    return false;  // numbers, booleans, characters
  }
}

template <class Src, class F, class T>
void read_member(Src& src, const F& f, T& out) {
  if constexpr (std::is_void_v<typename F::MemberCodec>) {
    read_into(src, out.*f.member);
  } else {
    F::MemberCodec::read(src, out.*f.member);
  }
  // Looks at the member as read, so a NUL written as an escape counts too. The search goes by the
  // member's type, so one read by a MemberCodec is searched as well. The member has already been
  // assigned when this fails, and the enclosing at_key or at_index puts its name into the path.
  if (f.flags & kFieldStored) {
    if (holds_nul(out.*f.member)) src.fail(invalid_value("a NUL character", "text without NUL characters"));
  }
}

// The || fold stops at the first field with this name, so fn runs at most once. The result is
// false when no field has the key.
template <class Src, class R, class Fn, std::size_t... I>
bool dispatch_key(std::string_view key, Fn&& fn, std::index_sequence<I...>) {
  return ((key == std::get<I>(R::fields).name ? (fn(std::integral_constant<std::size_t, I>{}), true) : false) ||
          ...);
}

// Fills out from an object, whose keys may come in any order, or from an array, whose elements
// follow the order of the fields. A missing field marked or_default keeps what out already holds,
// so the caller should pass a default-constructed record. After a failure the members read so far
// stay changed.
template <class Src, class T>
void read_record(Src& src, T& out) {
  using R = Record<T>;
  constexpr std::size_t n = field_count<T>;
  // seen keeps one bit per field in 64 bits; a shift for a field numbered 64 would be undefined.
  static_assert(n <= 64, "records have at most 64 fields");
  constexpr auto indices = std::make_index_sequence<n>{};
  const Kind kind = src.peek();

  if (kind == Kind::object) {
    src.begin_object();
    std::uint64_t seen = 0;
    std::string_view key;
    while (src.next_key(key)) {
      const bool known = dispatch_key<Src, R>(
          key,
          [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            const auto& f = std::get<i>(R::fields);
            // Tested before the value is read, so {"a":1,"a":2} fails at the second key instead of
            // overwriting. Unknown keys are not tracked and may repeat.
            if (seen & (std::uint64_t{1} << i)) src.fail_at_key(duplicate_field(f.name));
            seen |= std::uint64_t{1} << i;
            // The path takes f.name, which belongs to the record's description, and not key, which
            // is only a view handed out by the source.
            at_key(src, f.name, [&] { read_member(src, f, out); });
          },
          indices);
      // The value of an unknown key still has to be consumed, or the next call of next_key would
      // not stand at a key.
      if (!known) src.skip();
    }
    // Handles the fields that had no key. With fields a, b and c and the keys a and c, seen is
    // binary 101 and only b is left. Without kFieldDefault a missing optional becomes absent, and
    // any other member fails, the first in declaration order being the one reported.
    for_each_index(
        [&](auto index) {
          constexpr std::size_t i = decltype(index)::value;
          const auto& f = std::get<i>(R::fields);
          using M = typename std::decay_t<decltype(f)>::Member;
          if (seen & (std::uint64_t{1} << i)) return;
          if constexpr (is_optional<M>::value) {
            if (!(f.flags & kFieldDefault)) (out.*f.member).reset();
          } else {
            if (!(f.flags & kFieldDefault)) src.fail(missing_field(f.name));
          }
        },
        indices);
    return;
  }

  if constexpr (accepts_array_form<T>) {
    if (kind == Kind::array) {
      src.begin_array();
      bool ended = false;
      std::size_t count = 0;
      for_each_index(
          [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            const auto& f = std::get<i>(R::fields);
            // Once next_element has reported the end it is not asked again; the fields that remain
            // are treated as missing.
            if (!ended && src.next_element()) {
              at_index(src, i, [&] { read_member(src, f, out); });
              ++count;
              return;
            }
            ended = true;
            // Stricter than the object form: a missing optional fails here too unless it is marked
            // or_default. With three required fields and two elements, the message reports length
            // 2 against a struct with 3 elements.
            if (!(f.flags & kFieldDefault)) {
              src.fail(invalid_length(count, "struct " + std::string(R::name) + " with " + std::to_string(n) +
                                                 (n == 1 ? " element" : " elements")));
            }
          },
          indices);
      // Asked only when each field found its element; one more means that the array is longer than
      // the record.
      if (!ended && src.next_element()) src.too_long();
      return;
    }
  }
  src.invalid_type(expected_of<T>());
}

template <class Src, class T>
void read_vector(Src& src, std::vector<T>& out) {
  if (src.peek() != Kind::array) src.invalid_type("a sequence");
  src.begin_array();
  // Emptied after the kind check, so a value of the wrong kind leaves the old items in place. A
  // bad element leaves the ones read before it.
  out.clear();
  std::size_t i = 0;
  while (src.next_element()) {
    // A fresh item for each element, so a record's defaulted members do not carry over from the
    // element before.
    T item{};
    at_index(src, i, [&] { read_into(src, item); });
    out.push_back(std::move(item));
    ++i;
  }
}

// Gives the value type of both map kinds under one name, since OrderedMap has no mapped_type.
template <class M>
struct map_value;
template <class T, class C, class A>
struct map_value<std::map<std::string, T, C, A>> {
  using type = T;
};
template <class T>
struct map_value<OrderedMap<T>> {
  using type = T;
};

// Maps: a key given twice keeps the later value.
template <class Src, class Map>
void read_map(Src& src, Map& out) {
  if (src.peek() != Kind::object) src.invalid_type("a map");
  src.begin_object();
  out = Map{};
  std::string_view key_view;
  while (src.next_key(key_view)) {
    // Copied because the key is needed after the value has been read, for the insertion and for an
    // error's path, and the view may not last that long.
    std::string key(key_view);
    typename map_value<Map>::type value{};
    at_key(src, key, [&] { read_into(src, value); });
    // For {"a":1,"b":2,"a":3} an OrderedMap ends up with a=3 and then b=2, a keeping its first
    // place.
    out.insert_or_assign(std::move(key), std::move(value));
  }
}

// The order of the branches matters: a codec overrides the built-in rules, and bool and char32_t
// come before the integers, which they would otherwise match.
template <class Src, class T>
void read_into(Src& src, T& out) {
  if constexpr (has_codec<T>) {
    Codec<T>::read(src, out);
  } else if constexpr (is_record<T>) {
    read_record(src, out);
  } else if constexpr (is_enum<T>) {
    read_enum(src, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (src.peek() != Kind::string) src.invalid_type("a string");
    src.string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (src.peek() != Kind::boolean) src.invalid_type("a boolean");
    out = src.boolean();
  } else if constexpr (std::is_same_v<T, char32_t>) {
    read_char(src, out);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
                       !std::is_same_v<T, char16_t> && !std::is_same_v<T, wchar_t>) {
    // char, wchar_t, char8_t and char16_t are kept out of this branch, so they end in the
    // static_assert instead of being read as small numbers.
    read_integer(src, out);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    read_float(src, out);
  } else if constexpr (is_optional<T>::value) {
    // null is taken by the optional itself, so an optional holding a free JSON value becomes
    // absent and does not hold a JSON null.
    if (src.peek() == Kind::null) {
      src.null();
      out.reset();
    } else {
      // A default-constructed value to read into; defaulted members of a record inside it keep
      // those defaults.
      out.emplace();
      read_into(src, *out);
    }
  } else if constexpr (is_vector<T>::value) {
    read_vector(src, out);
  } else if constexpr (is_string_map<T>::value || is_ordered_map<T>::value) {
    read_map(src, out);
  } else if constexpr (is_free_value<T>) {
    src.value(out);
  } else {
    static_assert(dependent_false<T>, "no JSON reading for this type: describe it with Record, Enum or Codec");
  }
}

// ---------------------------------------------------------------------------
// Writing as text.

template <class T>
void write_into(std::string& out, const T& v);

void write_char(std::string& out, char32_t c);

// Null when the value has no entry in the table, as an integer cast to the enum may have none; the
// writers then write null.
template <class E>
const std::string_view* enum_name_of(E e) noexcept {
  for (const auto& v : Enum<E>::values)
    if (v.first == e) return &v.second;
  return nullptr;
}

// What both writers write alike: enumerations, texts, booleans,
// characters and integers.
template <class T>
inline constexpr bool is_plain = is_enum<T> || std::is_same_v<T, std::string> || std::is_integral_v<T>;

template <class T>
void write_plain(std::string& out, const T& v) {
  if constexpr (is_enum<T>) {
    if (const auto* name = enum_name_of(v)) {
      write_string(out, *name);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool and char32_t are tested before the sign, or both would be written as numbers.
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char32_t>) {
    write_char(out, v);
  } else if constexpr (std::is_signed_v<T>) {
    write_i64(out, static_cast<std::int64_t>(v));
  } else {
    write_u64(out, static_cast<std::uint64_t>(v));
  }
}

template <class F, class T>
void write_member(std::string& out, const F& f, const T& v) {
  if constexpr (std::is_void_v<typename F::MemberCodec>) {
    write_into(out, v.*f.member);
  } else {
    F::MemberCodec::write(out, v.*f.member);
  }
}

// The test is made at compile time because only an optional member has has_value.
template <class F, class T>
bool omitted(const F& f, const T& v) {
  if constexpr (is_optional<typename F::Member>::value) {
    return (f.flags & kFieldOmit) && !(v.*f.member).has_value();
  } else {
    return false;
  }
}

// A key that JSON text holds as it is: no quote, backslash, control or
// non-ASCII byte.
constexpr bool plain_key(std::string_view key) {
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) return false;
  }
  return true;
}

template <class T>
void write_record(std::string& out, const T& v) {
  // The keys are known when compiling: plain ones skip the escaping scan.
  constexpr bool plain_keys =
      std::apply([](const auto&... f) { return (plain_key(f.name) && ...); }, Record<T>::fields);
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // Left before the comma is decided, so omitting the first member does not leave a
              // leading comma.
              if (omitted(f, v)) return;
              if (!first) out.push_back(',');
              first = false;
              // All or nothing: a single key that needs escaping sends each key of this record
              // through write_string.
              if constexpr (plain_keys) {
                out.push_back('"');
                out.append(f.name);
                out.append("\":", 2);
              } else {
                write_string(out, f.name);
                out.push_back(':');
              }
              write_member(out, f, v);
            }(),
            ...);
      },
      Record<T>::fields);
  out.push_back('}');
}

// Serves both map kinds: an OrderedMap passes its vector of entries, whose pairs have the same
// first and second.
template <class Map>
void write_map(std::string& out, const Map& m) {
  write_joined(out, '{', m, '}', [&](const auto& entry) {
    write_string(out, entry.first);
    out.push_back(':');
    write_into(out, entry.second);
  });
}

template <class T>
void write_into(std::string& out, const T& v) {
  if constexpr (has_codec<T>) {
    Codec<T>::write(out, v);
  } else if constexpr (is_record<T>) {
    write_record(out, v);
  } else if constexpr (is_plain<T>) {
    write_plain(out, v);
  } else if constexpr (std::is_same_v<T, float>) {
    // Written from the float itself, so 0.1f comes out as 0.1. The value form widens it to a
    // double first and shows 0.10000000149011612.
    write_f32(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    write_f64(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_into(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector<T>::value) {
    write_joined(out, '[', v, ']', [&](const auto& item) { write_into(out, item); });
  } else if constexpr (is_string_map<T>::value) {
    write_map(out, v);
  } else if constexpr (is_ordered_map<T>::value) {
    write_map(out, v.entries);
  } else if constexpr (is_free_value<T>) {
    write_value(out, v);
  } else {
    static_assert(dependent_false<T>, "no JSON writing for this type: describe it with Record, Enum or Codec");
  }
}

// ---------------------------------------------------------------------------
// Writing into a JSON value (objects sorted by key, floats widened).

template <class T>
nlohmann::json to_value_of(const T& v);

nlohmann::json char_value(char32_t c);
nlohmann::json float_value(double v);

template <class F, class T>
nlohmann::json member_value(const F& f, const T& v) {
  if constexpr (std::is_void_v<typename F::MemberCodec>) {
    return to_value_of(v.*f.member);
  } else {
    // A member codec therefore needs to_value beside read and write.
    return F::MemberCodec::to_value(v.*f.member);
  }
}

template <class T>
nlohmann::json to_value_of(const T& v) {
  if constexpr (has_codec<T>) {
    return Codec<T>::to_value(v);
  } else if constexpr (is_record<T>) {
    nlohmann::json obj = nlohmann::json::object();
    auto& members = obj.get_ref<nlohmann::json::object_t&>();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // The members sit in a std::map, so the order of insertion does not matter and the
                // keys come out sorted.
                if (!omitted(f, v)) members.insert_or_assign(std::string(f.name), member_value(f, v));
              }(),
              ...);
        },
        Record<T>::fields);
    return obj;
  } else if constexpr (is_enum<T>) {
    if (const auto* name = enum_name_of(v)) return nlohmann::json(std::string(*name));
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Repaired because dumping a nlohmann value that holds invalid UTF-8 throws by default.
    return nlohmann::json(util::utf8::repair(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return nlohmann::json(v);
  } else if constexpr (std::is_same_v<T, char32_t>) {
    return char_value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // nlohmann keeps signed and unsigned integers as different number types; the casts choose
    // which one is stored.
    return nlohmann::json(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return nlohmann::json(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return float_value(static_cast<double>(v));
  } else if constexpr (is_optional<T>::value) {
    if (v) return to_value_of(*v);
    return nullptr;
  } else if constexpr (is_vector<T>::value) {
    nlohmann::json arr = nlohmann::json::array();
    auto& items = arr.get_ref<nlohmann::json::array_t&>();
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(to_value_of(item));
    return arr;
  } else if constexpr (is_string_map<T>::value || is_ordered_map<T>::value) {
    nlohmann::json obj = nlohmann::json::object();
    auto& members = obj.get_ref<nlohmann::json::object_t&>();
    // The return type const auto& keeps this a reference to the map's own entries; a plain auto
    // would copy them.
    const auto& entries = [&]() -> const auto& {
      if constexpr (is_ordered_map<T>::value) {
        return v.entries;
      } else {
        return v;
      }
    }();
    // Keys that differ only in invalid bytes can become equal once repaired, and then the later
    // one wins. write_sorted_entries follows the same rule.
    for (const auto& [key, value] : entries) members.insert_or_assign(util::utf8::repair(key), to_value_of(value));
    return obj;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return sorted(v);
  } else {
    static_assert(dependent_false<T>, "no JSON writing for this type: describe it with Record, Enum or Codec");
  }
}

// ---------------------------------------------------------------------------
// Writing the text of a JSON value straight from the record: the bytes of
// dump(to_value_of(v)), without building the value. Answers go out in the
// value form (keys sorted, floats widened), and building a value per record
// and per member cost more than the rest of a read.

template <class T>
void write_sorted_into(std::string& out, const T& v);

template <class T>
constexpr std::array<std::string_view, field_count<T>> field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    Record<T>::fields);
}

// The record's field indices in the byte order of their names, as a
// std::map keeps the keys of a value.
template <class T>
constexpr std::array<std::size_t, field_count<T>> sorted_fields() {
  const auto names = field_names<T>();
  std::array<std::size_t, field_count<T>> order{};
  // An insertion sort over indices. For the names b, c, a the order grows from {0} to {0,1} and
  // then to {2,0,1}. The strict comparison leaves equal names in declaration order, side by side
  // for names_distinct.
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && names[i] < names[order[j - 1]]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = i;
  }
  return order;
}

// Equal names are neighbours after sorting, so comparing each with the one before is enough.
template <class T>
constexpr bool names_distinct() {
  const auto names = field_names<T>();
  const auto order = sorted_fields<T>();
  for (std::size_t i = 1; i < order.size(); ++i)
    if (names[order[i - 1]] == names[order[i]]) return false;
  return true;
}

// A constant, so the sorting is done when compiling and an entry can serve as a template argument
// of std::get.
template <class T>
inline constexpr std::array<std::size_t, field_count<T>> sorted_field_order = sorted_fields<T>();

// A codec without a sorted writer of its own is written through its value.
template <class C, class V>
void write_sorted_codec(std::string& out, const V& v) {
  if constexpr (requires { C::write_sorted(out, v); }) {
    // Must give the same bytes as writing the codec's to_value, or this route and the value itself
    // would differ.
    C::write_sorted(out, v);
  } else {
    write_value(out, C::to_value(v));
  }
}

template <class F, class T>
void write_sorted_member(std::string& out, const F& f, const T& v) {
  if constexpr (std::is_void_v<typename F::MemberCodec>) {
    write_sorted_into(out, v.*f.member);
  } else {
    write_sorted_codec<typename F::MemberCodec>(out, v.*f.member);
  }
}

// `extra` comes sorted by key, as json::write_sorted_to asks.
template <class T>
void write_sorted_record(std::string& out, const T& v, std::span<const ExtraMember> extra) {
  // A value would merge two fields of one name, while the loop below would write both, so repeated
  // names are refused when compiling.
  static_assert(names_distinct<T>(), "a record names each field once");
  out.push_back('{');
  bool first = true;
  // The first extra member not yet written. It only moves forward, which merges the sorted extras
  // and the sorted fields in one pass.
  std::size_t next = 0;
  const auto key = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, name);
    out.push_back(':');
  };
  const auto extras_before = [&](std::string_view name) {
    // With the fields b and d and the extras a, c and d, a goes out before b and c before d; the
    // extra d then stands in for the field. Extras out of order would break the sorting of the
    // output.
    while (next < extra.size() && extra[next].key < name) {
      key(extra[next].key);
      // Appended unchanged, so the caller has to supply well-formed JSON text.
      out += extra[next].json;
      ++next;
    }
  };
  for_each_index(
      [&](auto index) {
        const auto& f = std::get<sorted_field_order<T>[decltype(index)::value]>(Record<T>::fields);
        extras_before(f.name);
        if (next < extra.size() && extra[next].key == f.name) {  // the caller's member replaces the record's
          key(extra[next].key);
          out += extra[next].json;
          ++next;
          return;
        }
        // Comes after the test for an extra of the same name, so that extra is written even where
        // the record's own optional is absent and omitted.
        if (omitted(f, v)) return;
        key(f.name);
        write_sorted_member(out, f, v);
      },
      std::make_index_sequence<field_count<T>>{});
  // What is left are extras whose keys sort after the last field, or all of them for a record
  // without fields.
  while (next < extra.size()) {
    key(extra[next].key);
    out += extra[next].json;
    ++next;
  }
  out.push_back('}');
}

// Keys as a value holds them: repaired, in byte order, a repeated key
// keeping its first place and its last value.
template <class Entries>
void write_sorted_entries(std::string& out, const Entries& entries, bool ordered_and_valid) {
  // The quick route, with no copies and no sorting. The caller vouches that the entries are in
  // byte order with distinct, valid keys; this is not checked here.
  if (ordered_and_valid) {
    write_joined(out, '{', entries, '}', [&](const auto& entry) {
      write_string(out, entry.first);
      out.push_back(':');
      write_sorted_into(out, entry.second);
    });
    return;
  }
  using Value = std::decay_t<decltype(std::begin(entries)->second)>;
  // Only the keys are copied, for repairing; the values are pointers into entries.
  std::vector<std::pair<std::string, const Value*>> keyed;
  for (const auto& [k, value] : entries) keyed.emplace_back(util::utf8::repair(k), &value);
  // Has to be stable: equal keys keep their original order, so the last of a run holds the latest
  // value. a=1, b=2, a=3 sorts to a=1, a=3, b=2, and the loop writes a=3, b=2.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i + 1 < keyed.size() && keyed[i + 1].first == keyed[i].first) continue;
    // No JSON value ends in an opening brace, so this character is last only while nothing has
    // been written. A counter would not do, as skipped duplicates also advance i.
    if (out.back() != '{') out.push_back(',');
    write_string(out, keyed[i].first);
    out.push_back(':');
    write_sorted_into(out, *keyed[i].second);
  }
  out.push_back('}');
}

// An insertion-ordered value as its sorted copy is written: members in the
// byte order of their keys, the last of a repeated key.
void write_sorted_ordered(std::string& out, const nlohmann::ordered_json& v);

template <class T>
void write_sorted_into(std::string& out, const T& v) {
  if constexpr (has_codec<T>) {
    write_sorted_codec<Codec<T>>(out, v);
  } else if constexpr (is_record<T>) {
    write_sorted_record(out, v, {});
  } else if constexpr (is_plain<T>) {
    write_plain(out, v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    write_f64(out, static_cast<double>(v));  // widened, as float_value holds it
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_sorted_into(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector<T>::value) {
    write_joined(out, '[', v, ']', [&](const auto& item) { write_sorted_into(out, item); });
  } else if constexpr (is_string_map<T>::value) {
    // These comparators are known to order the keys by their bytes; a map with another one takes
    // the sorting route.
    constexpr bool byte_order = std::is_same_v<typename T::key_compare, std::less<std::string>> ||
                                std::is_same_v<typename T::key_compare, std::less<>>;
    bool valid = byte_order;
    // One invalid key is enough to need sorting, since repairing it can change its place or make
    // it equal to another. Under an unknown comparator valid starts false and no key is scanned.
    for (auto it = v.begin(); valid && it != v.end(); ++it) valid = util::utf8::is_valid(it->first);
    write_sorted_entries(out, v, valid);
  } else if constexpr (is_ordered_map<T>::value) {
    // Insertion order says nothing about byte order, so the entries are sorted here.
    write_sorted_entries(out, v.entries, false);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    // This type keeps its object keys sorted by itself, so the ordinary writer already gives the
    // sorted form.
    write_value(out, v);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    write_sorted_ordered(out, v);
  } else {
    static_assert(dependent_false<T>, "no JSON writing for this type: describe it with Record, Enum or Codec");
  }
}

}  // namespace kw::json::detail
