/*
 * Keeps header fields in one flat vector and answers each lookup by a linear scan, so order and
 * duplicates survive, and a view returned by get lasts only until the list is changed.
 */
#include "http/headers.hpp"

#include "http/syntax.hpp"
#include "util/text.hpp"

namespace kw::http {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (util::iequals_ascii(k, name)) return std::string_view(v);
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  // Erasing yields the iterator to the next element, so only the other branches advance it: in a,
  // b, a the first a is overwritten and the second erased.
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (util::iequals_ascii(it->first, name)) {
      if (!placed) {
        it->second.assign(value);
        placed = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return util::iequals_ascii(f.first, name); });
}

bool Headers::has_token(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : fields_) {
    if (!util::iequals_ascii(k, name)) continue;
    std::string_view rest(v);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Without a comma substr takes the whole rest, so the last item is compared before the loop
      // ends.
      if (util::iequals_ascii(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace kw::http
