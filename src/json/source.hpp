#pragma once
// The two sources the typed readers walk: JSON text that has passed the
// syntax check, and a JSON value. Custom codecs (Codec<T>) read through the
// same small interface:
//
//   Kind peek();                     kind of the next value
//   void null(); bool boolean(); Number number(); void string(std::string&);
//   void begin_array();  bool next_element();   false once the array ended
//   void begin_object(); bool next_key(std::string_view&);  false once ended
//   void skip();                     pass over the next value
//   void value(nlohmann::json&);     the next value as a free JSON value
//   [[noreturn]] invalid_type(expected), fail(reason)
//
// Include json/json.hpp, not this header.

#include "json/base.hpp"

namespace kw::json {

class TextSource {
 public:
  static constexpr bool has_positions = true;

  // `checked` must have passed detail::check_syntax.
  explicit TextSource(std::string_view checked) noexcept
      : begin_(checked.data()), p_(checked.data()), end_(checked.data() + checked.size()) {}

  Kind peek() noexcept {
    skip_ws();
    if (p_ == end_) return Kind::null;
    switch (*p_) {
      case 'n': return Kind::null;
      case 't':
      case 'f': return Kind::boolean;
      case '"': return Kind::string;
      case '[': return Kind::array;
      case '{': return Kind::object;
      default: return Kind::number;
    }
  }
  void null() noexcept { p_ += 4; }
  bool boolean() noexcept {
    const bool b = *p_ == 't';
    p_ += b ? 4 : 5;
    return b;
  }
  Number number();
  void string(std::string& out);

  void begin_array() noexcept { ++p_; }
  bool next_element() noexcept {
    skip_ws();
    if (*p_ == ']') {
      ++p_;
      return false;
    }
    if (*p_ == ',') {
      ++p_;
      skip_ws();
    }
    return true;
  }
  void begin_object() noexcept { ++p_; }
  // The key stays valid until the next call of next_key.
  bool next_key(std::string_view& key);

  void skip() noexcept;
  void value(nlohmann::json& out);
  void value(nlohmann::ordered_json& out);
  // A dynamic value in which a key given twice in one object is refused.
  void strict_value(nlohmann::ordered_json& out);

  // Errors at the next value, just after the last token, or just after the
  // last key read.
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void fail(std::string reason) const;
  [[noreturn]] void fail_at_key(std::string reason) const;
  // A record's array form holds more elements than the record has fields.
  [[noreturn]] void too_long() const;
  // Gives an error raised without position the spot where the enclosing
  // array (close = ']') or object ('}') ends, as the reader reports it.
  void settle(DataError& e, char close);

 private:
  static bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  void skip_ws() noexcept {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }
  void skip_string() noexcept;
  template <class J>
  void build(J& out, bool strict);
  [[noreturn]] void fail_at(std::string reason, const char* at) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* key_end_ = nullptr;
  std::string key_;
};

template <class J>
class ValueSource {
 public:
  static constexpr bool has_positions = false;

  explicit ValueSource(const J& root) noexcept : cur_(&root) {}

  Kind peek() const noexcept {
    switch (cur_->type()) {
      case nlohmann::detail::value_t::boolean: return Kind::boolean;
      case nlohmann::detail::value_t::number_integer:
      case nlohmann::detail::value_t::number_unsigned:
      case nlohmann::detail::value_t::number_float: return Kind::number;
      case nlohmann::detail::value_t::string: return Kind::string;
      case nlohmann::detail::value_t::array: return Kind::array;
      case nlohmann::detail::value_t::object: return Kind::object;
      default: return Kind::null;
    }
  }
  void null() const noexcept {}
  bool boolean() const { return cur_->template get<bool>(); }
  Number number() const {
    Number n;
    if (cur_->is_number_unsigned()) {
      n.u = cur_->template get<std::uint64_t>();
    } else if (cur_->is_number_integer()) {
      const auto i = cur_->template get<std::int64_t>();
      if (i < 0) {
        n.type = Number::i64;
        n.i = i;
      } else {
        n.u = static_cast<std::uint64_t>(i);
      }
    } else {
      n.type = Number::f64;
      n.f = cur_->template get<double>();
    }
    return n;
  }
  void string(std::string& out) const { out = cur_->template get_ref<const std::string&>(); }

  void begin_array() { frames_.push_back({cur_, cur_->cbegin()}); }
  bool next_element() {
    Frame& f = frames_.back();
    if (f.it == f.container->cend()) {
      frames_.pop_back();
      return false;
    }
    cur_ = &*f.it;
    ++f.it;
    return true;
  }
  void begin_object() { frames_.push_back({cur_, cur_->cbegin()}); }
  bool next_key(std::string_view& key) {
    Frame& f = frames_.back();
    if (f.it == f.container->cend()) {
      frames_.pop_back();
      return false;
    }
    key = f.it.key();
    cur_ = &f.it.value();
    ++f.it;
    return true;
  }
  void skip() const noexcept {}
  void value(nlohmann::json& out) const {
    if constexpr (std::is_same_v<J, nlohmann::json>) {
      out = *cur_;
    } else {
      out = detail::sorted(*cur_);
    }
  }
  void value(nlohmann::ordered_json& out) const { out = *cur_; }

  [[noreturn]] void invalid_type(std::string_view expected) const {
    fail(detail::invalid_type(describe(), expected));
  }
  [[noreturn]] void fail(std::string reason) const {
    DataError e(std::move(reason));
    e.settle({});
    throw e;
  }
  [[noreturn]] void fail_at_key(std::string reason) const { fail(std::move(reason)); }
  [[noreturn]] void too_long() const {
    fail(detail::invalid_length(frames_.back().container->size(), "fewer elements in array"));
  }
  void settle(DataError& e, char) const {
    if (!e.settled()) e.settle({});
  }

 private:
  struct Frame {
    const J* container;
    typename J::const_iterator it;
  };

  std::string describe() const {
    switch (peek()) {
      case Kind::null: return "null";
      case Kind::boolean: return detail::unexpected_bool(boolean());
      case Kind::number: return detail::unexpected_number(number());
      case Kind::string: return detail::unexpected_string(cur_->template get_ref<const std::string&>());
      case Kind::array: return "sequence";
      case Kind::object: return "map";
    }
    return "null";
  }

  const J* cur_;
  std::vector<Frame> frames_;
};

}  // namespace kw::json
