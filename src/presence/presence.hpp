#pragma once
// The presence rooms, one table per process.
#include <cstddef>
#include <memory>

namespace kw::presence {

class Presence {
 public:
  // Empty room and occupant tables.
  static std::shared_ptr<Presence> create();
  // Players over all rooms.
  std::size_t player_count() const;
};

}  // namespace kw::presence
