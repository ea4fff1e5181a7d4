/*
 * Maps halls to and from JSON through one field table that serves both the reader and the list
 * writer.
 */
#include "domain/hall.hpp"

#include "json/json.hpp"

template <>
struct kw::json::Record<kw::domain::hall::Hall> {
  using T = kw::domain::hall::Hall;
  static constexpr std::string_view name = "Hall";
  // Tuple order sets array positions, so description, the one member with a default, must stay
  // last.
  static constexpr auto fields = std::make_tuple(
      field("slug", &T::slug), field("title", &T::title), field("floor", &T::floor),
      field("max_booths", &T::max_booths), field("description", &T::description).or_default());
};

namespace kw::domain::hall {

Hall from_value(const nlohmann::json& value) { return json::from_value<Hall>(value); }

std::string write_list(const std::vector<Hall>& halls) { return json::write(halls); }

}  // namespace kw::domain::hall
