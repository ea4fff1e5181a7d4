#pragma once
// A hall of the fair: a floor-like area that holds booths. Halls enter the
// system only through the content directory's hall files.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kw::domain::hall {

struct Hall {
  std::string slug;
  std::string title;
  std::int32_t floor = 0;
  std::int32_t max_booths = 0;
  std::string description;  // never absent: the empty text when a file leaves it out

  bool operator==(const Hall&) const = default;
};

// Decodes a hall from a content value (object, or array of four or five
// members in declaration order); unknown members are skipped. Throws
// json::DataError with the reader's text and no position.
Hall from_value(const nlohmann::json& value);

// The JSON array of the halls, each with all five members in declaration order.
std::string write_list(const std::vector<Hall>& halls);

}  // namespace kw::domain::hall
