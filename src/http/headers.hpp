#pragma once
// Header fields in the order they were sent or set. Names compare without
// regard to ASCII case; a name may occur several times.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Replaces every field of that name by one (placed where the first was).
  void set(std::string_view name, std::string_view value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  // Whether a comma-separated header of that name lists `token` (case-insensitive).
  bool has_token(std::string_view name, std::string_view token) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

}  // namespace kw::http
