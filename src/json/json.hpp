#pragma once
// Strict JSON reading and writing for request bodies, stored columns and
// content values.
//
// Describe a record once; the same description reads and writes it:
//
//   struct LoginBody { std::string username; std::string password; bool remember_me = false; };
//   template <> struct kw::json::Record<LoginBody> {
//     static constexpr std::string_view name = "LoginBody";          // "struct LoginBody" in messages
//     static constexpr auto fields = std::make_tuple(
//         kw::json::field("username", &LoginBody::username),           // required
//         kw::json::field("password", &LoginBody::password),
//         kw::json::field("remember_me", &LoginBody::remember_me).or_default());  // false when missing
//     // static constexpr bool array_form = false;  // refuse the array form (accepted by default)
//   };
//   auto body = kw::json::read<LoginBody>(text);   // DataError / SyntaxError
//   std::string out = kw::json::write(body);        // {"username":"..","password":"..","remember_me":false}
//
// A std::optional member reads a missing key or null as absent and is
// written as null unless omit_if_absent(); in the array form its element may
// be left off only with or_default().
//
// Reading rules: keys match exactly; unknown keys are skipped at every level;
// a key given twice fails with "duplicate field `x`"; the first missing
// required field (declaration order) fails with "missing field `x`"; an
// optional member that is missing or null is absent. A record is also read
// from an array of its values in declaration order: a missing element fails
// with "invalid length N, expected struct X with M elements" unless the field
// is or_default(); surplus elements fail ("trailing characters" from text).
// Field options: or_default() (missing keeps the member's initial value),
// omit_if_absent() (absent optional left out on writing, else null),
// with<Codec>() (a hand-written codec for that member), stored() (a database
// column keeps it: a NUL character in any of its texts or keys is a DataError
// at that member, "invalid value: a NUL character, expected text without NUL
// characters").
//
// Errors: SyntaxError (not one well-formed value, nesting of 128 levels or
// more, invalid UTF-8 in a string) and DataError (does not fit the type);
// DataError::path() and reason() give the two halves of its message.
//
// Specialise Record, Enum and Codec right after the type, before any use.
//
// Types: std::string, bool, every integer type (range-checked), char32_t (a
// one-character string), float, double, std::optional, std::vector,
// std::map<std::string, T> (key order), OrderedMap<T> (insertion order),
// records, enums (Enum<E> with a name table), nlohmann::json and
// nlohmann::ordered_json (free values; inside them a repeated key keeps the
// later value), and types with a Codec<T>:
//
//   template <> struct kw::json::Codec<T> {
//     static constexpr std::string_view expected = "a UUID";    // for messages (optional)
//     template <class Src> static void read(Src& src, T& out);  // see json/source.hpp
//     static void write(std::string& out, const T& v);        // may use write_to
//     static nlohmann::json to_value(const T& v);
//   };
//
//   template <> struct kw::json::Enum<Tag> {
//     static constexpr std::string_view name = "Tag";
//     static constexpr std::array<std::pair<Tag, std::string_view>, 2> values{{{Tag::a, "a"}, {Tag::b, "b"}}};
//   };
//
// write_sorted(v) writes the text of to_value(v) directly: keys sorted,
// floats widened, a codec through its write_sorted(out, v) when it has one,
// else through its to_value.
//
// Writing: compact, members in declaration order, 32-bit floats as the
// shortest text that reads back as the same float ("1.0" for a whole number),
// non-finite numbers as null, non-ASCII as UTF-8, invalid UTF-8 as U+FFFD.

#include "json/codec.hpp"

namespace kw::json {

// A request body: syntax first (SyntaxError), then the typed reading
// (DataError with member path and position). Never recurses deeper than the
// nesting limit of 128 levels, whatever the input.
template <class T>
T read(std::string_view text) {
  detail::check_syntax(text);
  TextSource src(text);
  T out{};
  detail::read_into(src, out);
  return out;
}

// Stored JSON text: as read, but a DataError's message carries no path.
template <class T>
T from_text(std::string_view text) {
  try {
    return read<T>(text);
  } catch (DataError& e) {
    e.drop_path();
    throw;
  }
}

// A JSON value (stored columns, content values): messages without path or
// position. A value nesting 128 levels or more is refused as text is
// ("recursion limit exceeded"), so no reader or copy recurses without bound.
template <class T, class J>
  requires detail::is_free_value<J>
T from_value(const J& v) {
  detail::check_value_depth(v);
  ValueSource<J> src(v);
  T out{};
  try {
    detail::read_into(src, out);
  } catch (DataError& e) {
    e.drop_path();
    throw;
  }
  return out;
}

// Compact JSON text.
template <class T>
std::string write(const T& v) {
  std::string out;
  // Most answers fit; one allocation instead of a run of doublings.
  out.reserve(256);
  detail::write_into(out, v);
  return out;
}

// Appends the compact JSON text of v (for hand-written codecs).
template <class T>
void write_to(std::string& out, const T& v) {
  detail::write_into(out, v);
}

// A JSON value: objects keep their keys sorted, floats are widened to double.
template <class T>
nlohmann::json to_value(const T& v) {
  return detail::to_value_of(v);
}

// The text of to_value(v), dump(to_value(v)) byte for byte, written without
// building the value: the form of the catalogue's answers.
template <class T>
std::string write_sorted(const T& v) {
  std::string out;
  out.reserve(256);
  detail::write_sorted_into(out, v);
  return out;
}

template <class T>
void write_sorted_to(std::string& out, const T& v) {
  detail::write_sorted_into(out, v);
}

// A record's value form with members of the caller's, each in its sorted
// place, as if set on the value; `extra` is sorted by key, and a key the
// record has too gets the caller's text.
template <class T>
  requires detail::is_record<T>
void write_sorted_to(std::string& out, const T& v, std::span<const ExtraMember> extra) {
  detail::write_sorted_record(out, v, extra);
}

// A dynamic value with the same syntax checks; a key given twice in one
// object fails with DataError "duplicate field `x`". Keys keep their order.
nlohmann::ordered_json parse_value(std::string_view text);

// A stored document's text (a PostgreSQL jsonb column), read as from_value
// reads the document's value, but straight from the text. Only a failure
// builds the value, so that its message is the value's (no path, no
// position, too many elements a length error). Value is the form the
// caller reads documents in: nlohmann::json (members in key order) or
// nlohmann::ordered_json (in text order).
template <class T, class Value = nlohmann::json>
  requires detail::is_free_value<Value>
T from_document(std::string_view text) {
  try {
    return read<T>(text);
  } catch (const DataError&) {
  } catch (const SyntaxError&) {
  }
  if constexpr (std::is_same_v<Value, nlohmann::ordered_json>) {
    return from_value<T>(parse_value(text));
  } else {
    return from_value<T>(from_value<nlohmann::json>(parse_value(text)));
  }
}

// Compact text of a JSON value, written like write() writes records.
std::string dump(const nlohmann::json& v);
std::string dump(const nlohmann::ordered_json& v);

// The name of an enumeration value, and the value of a name.
template <class E>
  requires detail::is_enum<E>
std::string_view enum_name(E e) {
  const auto* name = detail::enum_name_of(e);
  return name ? *name : std::string_view();
}
template <class E>
  requires detail::is_enum<E>
std::optional<E> enum_from_name(std::string_view name) {
  const E* e = detail::enum_lookup<E>(name);
  return e ? std::optional<E>(*e) : std::nullopt;
}

}  // namespace kw::json
